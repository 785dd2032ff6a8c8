// duskmire-bench-check: the client file check against what the machine allows.
//
//   duskmire-bench-check DATA [--rounds N] [--cold-rounds N] [--manifest-tool PATH]
//
// Times the hashing of CheckForUpdates (update::find_stale over the generated client, every file
// up to date, so every file is read whole) against two baselines measured in the same run:
// reading every file once with as many threads and no CRC (the limit), and a single-thread loop
// of zlib's crc32 (what a plain implementation does). With the page cache warm, and again cold
// when this process may empty the page cache (root); --cold-rounds 0 leaves that out.
//
// Then the check of a launcher with a key (update::find_stale_signed, its state file loaded and
// saved as the launcher does): warm, with the state file of the last check present, against the
// unsigned check; and with no state file, so that every file's SHA-256 is computed, against
// `openssl dgst -sha256` over the same files.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "update/check.hpp"
#include "update/file_digest.hpp"
#include "update/file_hash.hpp"
#include "update/verified_files.hpp"

namespace fs = std::filesystem;
using namespace duskmire::bench;

namespace {

constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

void check_or_die(const Client& client) {
  const auto stale = duskmire::update::find_stale(client.folder, client.files);
  if (!stale.empty()) die(std::to_string(stale.size()) + " files do not match the manifest: regenerate the client");
}

// What a plain implementation does: one file after another, zlib's crc32 over 1 MiB reads.
void zlib_loop(const Client& client) {
  const auto buffer = std::make_unique<unsigned char[]>(kLargeBuffer);
  std::size_t mismatches = 0;
  for (const auto& [key, expected] : client.files) {
    const fs::path path = client.folder / key;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path.string());
    uLong crc = crc32(0L, Z_NULL, 0);
    for (ssize_t count; (count = ::read(fd, buffer.get(), kLargeBuffer)) > 0;) {
      crc = crc32_z(crc, buffer.get(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    char text[9];
    std::snprintf(text, sizeof text, "%08lx", crc);
    mismatches += expected != text;
  }
  if (mismatches != 0) die("the zlib loop disagrees with the manifest");
}

// The signed manifest's content for the client: each file's SHA-256 and size, as the tool signs them.
duskmire::update::SignedContent signed_content(const Client& client) {
  duskmire::update::SignedContent content;
  content.manifest.Files = client.files;
  content.release = 1;
  std::vector<duskmire::update::FileDigest> digests(client.paths.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < client.paths.size(); i = next++) {
      std::error_code error;
      digests[i] = duskmire::update::digest_file(client.paths[i], duskmire::update::WithCrc::no, error);
      if (error) die("cannot read " + client.paths[i].string());
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned i = 1; i < duskmire::update::hash_workers(); ++i) helpers.emplace_back(work);
    work();
  }
  std::size_t i = 0;
  for (const auto& [key, crc] : client.files) {
    content.sha256[key] = digests[i].sha256;
    content.size[key] = digests[i].size;
    ++i;
  }
  return content;
}

// The check of a launcher with a key, as App runs it: the state file loaded, the check, the state
// file saved (written only when something changed).
void signed_check(const Client& client, const duskmire::update::SignedContent& content, const fs::path& state_file) {
  auto verified = duskmire::update::VerifiedFiles::load(state_file, client.folder);
  const auto stale = duskmire::update::find_stale_signed(client.folder, content, verified);
  verified.save();
  if (!stale.empty()) die(std::to_string(stale.size()) + " files differ from their signed SHA-256");
}

std::string throughput(const Client& client, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB/s", static_cast<double>(client.total_bytes) / seconds / 1e9);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, manifest_tool;
  std::string openssl = DUSKMIRE_BENCH_OPENSSL;
  int rounds = 7;
  int cold_rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (arg == "--cold-rounds" && i + 1 < argc) {
      cold_rounds = std::stoi(argv[++i]);
    } else if (arg == "--manifest-tool" && i + 1 < argc) {
      manifest_tool = argv[++i];
    } else if (arg == "--openssl" && i + 1 < argc) {
      openssl = argv[++i];
    } else if (data.empty() && !arg.starts_with("-")) {
      data = arg;
    } else {
      die("usage: duskmire-bench-check DATA [--rounds N] [--cold-rounds N] [--manifest-tool PATH] [--openssl PATH]");
    }
  }
  if (data.empty()) die("usage: duskmire-bench-check DATA [--rounds N] [--cold-rounds N] [--manifest-tool PATH]");

  const Client client = load_client(data);
  const unsigned workers = duskmire::update::hash_workers();
  const std::string threads = std::to_string(workers) + (workers == 1 ? " thread" : " threads");
  const auto ours = [&] { return time_seconds([&] { duskmire::update::find_stale(client.folder, client.files); }); };
  const auto limit = [&] { return time_seconds([&] { read_everything(client, workers, kLargeBuffer); }); };

  read_everything(client, workers, kLargeBuffer);  // into the page cache
  check_or_die(client);

  std::printf("Client check: %zu files, %.0f MiB, %s; page cache warm, median of %d rounds (%s)\n",
              client.paths.size(), static_cast<double>(client.total_bytes) / (1 << 20), threads.c_str(), rounds,
              load_note().c_str());
  const auto warm = interleaved_medians(rounds, {ours, limit, [&] { return time_seconds([&] { zlib_loop(client); }); }});
  print_time("ours: find_stale, the hashing of CheckForUpdates", warm[0], throughput(client, warm[0]));
  print_time("baseline: read-only limit, " + threads + ", 1 MiB reads", warm[1], throughput(client, warm[1]));
  print_ratio("ratio ours / read-only limit", warm[0] / warm[1], 1.10);
  print_time("baseline: zlib crc32 loop, 1 thread, 1 MiB reads", warm[2], throughput(client, warm[2]));
  print_ratio("ratio ours / zlib loop", warm[0] / warm[2]);
  if (!manifest_tool.empty()) {
    // verify asks for a url a launcher can fetch from; the generated manifest leaves it empty.
    const fs::path published = fs::path(data) / "check-bench-manifest.json";
    std::ofstream(published) << nlohmann::json{{"url", "http://127.0.0.1/files"}, {"files", client.files}}.dump();
    const double verify = time_seconds([&] {
      if (!run_quietly({manifest_tool, "verify", client.folder.string(), published.string()})) {
        die("duskmire-manifest verify failed");
      }
    });
    std::error_code removed;
    fs::remove(published, removed);
    print_time("for reference: duskmire-manifest verify, whole command", verify);
  }

  // A launcher with a key: the same client, its signed SHA-256s and sizes.
  const auto content = signed_content(client);
  const fs::path state_file = fs::path(data) / "check-bench-state" / duskmire::update::VerifiedFiles::kFileName;
  std::error_code ignored;
  fs::remove_all(state_file.parent_path(), ignored);
  signed_check(client, content, state_file);  // the state file of a check that found all right
  std::vector<std::string> openssl_command = {openssl, "dgst", "-sha256"};
  for (const auto& path : client.paths) openssl_command.push_back(path.string());
  std::printf("\nClient check with a key: size and SHA-256 of each file; page cache warm, median of %d rounds (%s)\n",
              rounds, load_note().c_str());
  const auto keyed = interleaved_medians(
      rounds, {[&] { return time_seconds([&] { signed_check(client, content, state_file); }); }, ours,
               [&] {
                 return time_seconds([&] {
                   fs::remove(state_file, ignored);
                   signed_check(client, content, state_file);
                 });
               },
               [&] {
                 return time_seconds([&] {
                   if (!run_quietly(openssl_command)) die("openssl dgst failed");
                 });
               }});
  print_time("ours, warm: find_stale_signed, state file present", keyed[0]);
  print_time("baseline: find_stale, the check without a key", keyed[1], throughput(client, keyed[1]));
  print_ratio("ratio ours warm / check without a key", keyed[0] / keyed[1], 1.20);
  print_time("ours, cold: find_stale_signed, no state file, " + threads, keyed[2], throughput(client, keyed[2]));
  print_time("baseline: openssl dgst -sha256, the same files", keyed[3], throughput(client, keyed[3]));
  print_ratio("ratio ours cold / openssl dgst -sha256", keyed[2] / keyed[3], 1.20);
  fs::remove_all(state_file.parent_path(), ignored);

  if (cold_rounds <= 0) return 0;
  if (!drop_caches()) {
    std::printf("\nCold cache: skipped (emptying the page cache needs root)\n");
    return 0;
  }
  std::printf("\nClient check, page cache emptied before each run; median of %d rounds (%s)\n", cold_rounds,
              load_note().c_str());
  const auto cold = interleaved_medians(cold_rounds, {[&] {
                                                        drop_caches();
                                                        return ours();
                                                      },
                                                      [&] {
                                                        drop_caches();
                                                        return limit();
                                                      }});
  print_time("ours: find_stale, cold", cold[0], throughput(client, cold[0]));
  print_time("baseline: read-only limit, cold, " + threads, cold[1], throughput(client, cold[1]));
  print_ratio("ratio ours / read-only limit, cold", cold[0] / cold[1], 1.05);
  return 0;
}
