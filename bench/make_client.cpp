// duskmire-bench-client: writes a synthetic game client and its update manifest, byte for byte the
// same on every run with the same seed, so that benchmark figures from different days compare.
//
//   duskmire-bench-client OUT [--profile full|smoke] [--seed N]
//
// OUT/client/ holds the files, OUT/manifest.json lists them ("url" left empty: the benchmarks
// fill it in). A finished client is recognised by its stamp and left alone, so a second run costs
// a few thousand stat calls, not 2 GiB of writing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/synthetic_client.hpp"

namespace fs = std::filesystem;
using duskmire::bench::ClientFile;
using duskmire::bench::Rng;

namespace {

int fail(const std::string& message) {
  std::cerr << "duskmire-bench-client: " << message << "\n";
  return 1;
}

// Writes the file's bytes (a stream of the generator seeded for this file) and returns its CRC,
// computed with zlib so that the manifest does not come from the code it is meant to test.
bool write_content(const fs::path& path, const ClientFile& file, std::uint32_t& crc) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  static const auto block = std::make_unique<std::uint64_t[]>(kBlock / 8);
  Rng rng(file.content_seed);
  uLong sum = crc32(0L, Z_NULL, 0);
  std::uint64_t left = file.size;
  while (left > 0) {
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    for (std::size_t i = 0; i < (piece + 7) / 8; ++i) block[i] = rng.next();
    const auto* bytes = reinterpret_cast<const unsigned char*>(block.get());
    sum = crc32_z(sum, bytes, piece);
    for (std::size_t done = 0; done < piece;) {
      const ssize_t written = ::write(fd, bytes + done, piece - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return false;
      }
      done += static_cast<std::size_t>(written);
    }
    left -= piece;
  }
  crc = static_cast<std::uint32_t>(sum);
  return ::close(fd) == 0;
}

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// The stamp names the generator's version, profile and seed: a client of another shape is
// written anew.
std::string stamp_text(const std::string& profile, std::uint64_t seed) {
  return "duskmire-bench-client 1 " + profile + " " + std::to_string(seed) + "\n";
}

bool client_is_complete(const fs::path& out, const std::vector<ClientFile>& files,
                        const std::string& stamp) {
  std::ifstream in(out / "stamp");
  std::stringstream text;
  text << in.rdbuf();
  if (text.str() != stamp || !fs::exists(out / "manifest.json")) return false;
  std::error_code error;
  for (const ClientFile& file : files) {
    if (fs::file_size(out / "client" / file.key, error) != file.size || error) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_arg;
  std::string profile = "full";
  std::uint64_t seed = duskmire::bench::kDefaultSeed;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::stoull(argv[++i]);
    } else if (!arg.starts_with("-") && out_arg.empty()) {
      out_arg = arg;
    } else {
      return fail("usage: duskmire-bench-client OUT [--profile full|smoke] [--seed N]");
    }
  }
  if (out_arg.empty()) return fail("usage: duskmire-bench-client OUT [--profile full|smoke] [--seed N]");
  const auto shape = duskmire::bench::profile_named(profile);
  if (!shape) return fail("unknown profile " + profile + " (full or smoke)");

  const fs::path out = out_arg;
  const std::vector<ClientFile> files = duskmire::bench::plan_client(*shape, seed);
  const std::string stamp = stamp_text(profile, seed);
  std::uint64_t total = 0;
  for (const ClientFile& file : files) total += file.size;

  if (client_is_complete(out, files, stamp)) {
    std::cout << "client in " << out.string() << " is complete: " << files.size() << " files, "
              << total / (1024 * 1024) << " MiB\n";
    return 0;
  }

  std::error_code error;
  fs::remove(out / "stamp", error);
  fs::remove_all(out / "client", error);
  fs::create_directories(out / "client", error);
  if (error) return fail("cannot create " + (out / "client").string() + ": " + error.message());

  nlohmann::json listed = nlohmann::json::object();
  for (const ClientFile& file : files) {
    const fs::path path = out / "client" / file.key;
    fs::create_directories(path.parent_path(), error);
    std::uint32_t crc = 0;
    if (error || !write_content(path, file, crc)) return fail("cannot write " + path.string());
    listed[file.key] = hex8(crc);
  }
  std::ofstream manifest(out / "manifest.json", std::ios::binary | std::ios::trunc);
  manifest << nlohmann::json{{"url", ""}, {"files", listed}}.dump() << "\n";
  manifest.close();
  if (!manifest) return fail("cannot write " + (out / "manifest.json").string());
  // Written last: an interrupted run leaves no stamp and is redone.
  std::ofstream(out / "stamp") << stamp;
  std::cout << "wrote " << files.size() << " files, " << total / (1024 * 1024) << " MiB to "
            << (out / "client").string() << "\n";
  return 0;
}
