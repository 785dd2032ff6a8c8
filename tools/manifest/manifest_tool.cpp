// duskmire-manifest: writes the update manifest for a client folder, and verifies a published
// client folder against a manifest with exactly the launcher's check.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/console.hpp"
#include "update/check.hpp"
#include "update/file_hash.hpp"
#include "update/manifest.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* usage = R"(usage:
  duskmire-manifest DIR --url BASE [-o FILE]
      Writes the update manifest of the client folder DIR: "url" is BASE, "files" maps each
      regular file's path below DIR ("/" between folders) to its CRC-32 as 8 lowercase hex
      digits. Writes to standard output, or to FILE.
  duskmire-manifest verify DIR MANIFEST
      Checks DIR against the manifest file MANIFEST as the launcher does and prints the keys of
      the files the launcher would download. Exit status 1 when any file is stale.
  duskmire-manifest --help
)";

// Paths from the command line and to the output as UTF-8 on every system: a char path would be
// read and written in the Windows code page.
fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }
std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

int fail(const std::string& message, int status = 1) {
  std::cerr << "duskmire-manifest: " << message << "\n";
  return status;
}

// A progress line on standard error, redrawn at most a few times a second, shown only once a run
// has taken long enough for someone to wonder.
class Progress {
 public:
  explicit Progress(std::size_t total) : total_(total), started_(Clock::now()), last_(started_) {}
  void step(std::size_t done, std::uintmax_t bytes) {
    const auto now = Clock::now();
    if (now - started_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) {
      return;
    }
    last_ = now;
    shown_ = true;
    std::fprintf(stderr, "\rhashed %zu of %zu files (%.1f MiB)", done, total_,
                 static_cast<double>(bytes) / (1024.0 * 1024.0));
  }
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\n");
  }

 private:
  using Clock = std::chrono::steady_clock;
  std::size_t total_;
  Clock::time_point started_;
  Clock::time_point last_;
  bool shown_ = false;
};

int write_manifest(const fs::path& folder, const std::string& url, const std::string& output) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fail("no folder at " + text_of(folder));

  // Regular files only: a link could point anywhere, and the launcher fetches files, not links.
  std::vector<fs::path> files;
  std::vector<std::uintmax_t> sizes;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
  if (error) return fail("cannot read " + text_of(folder) + ": " + error.message());
  for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(error)) {
    if (error) return fail("cannot read " + text_of(walk->path()) + ": " + error.message());
    if (walk->is_symlink(error)) continue;
    if (walk->is_regular_file(error)) {
      files.push_back(walk->path());
      const std::uintmax_t size = walk->file_size(error);
      sizes.push_back(error ? 0 : size);  // only for batching and progress: hashing tells the fault
    }
  }
  if (error) return fail("cannot read " + text_of(folder) + ": " + error.message());

  // Hashed by the launcher's worker pool, in batches of about kBatchBytes so that the progress
  // line moves on a slow disk; a batch is large enough that its ragged end costs little.
  constexpr std::uintmax_t kBatchBytes = std::uintmax_t{512} << 20;
  nlohmann::json manifest = {{"url", url}, {"files", nlohmann::json::object()}};
  Progress progress(files.size());
  std::uintmax_t bytes = 0;
  for (std::size_t first = 0; first < files.size();) {
    std::size_t last = first;
    std::uintmax_t batch_bytes = 0;
    while (last < files.size() && (last == first || batch_bytes < kBatchBytes)) batch_bytes += sizes[last++];
    const std::span<const fs::path> batch(files.data() + first, last - first);
    const auto hashes = duskmire::update::hash_files(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (hashes[i].error) return fail("cannot read " + text_of(batch[i]) + ": " + hashes[i].error.message());
      const std::u8string relative = batch[i].lexically_relative(folder).generic_u8string();
      const std::string key(relative.begin(), relative.end());
      manifest["files"][key] = hashes[i].crc;  // json objects keep their keys sorted: the output is stable
    }
    bytes += batch_bytes;
    first = last;
    progress.step(first, bytes);
  }

  const std::string text = manifest.dump(2) + "\n";
  if (output.empty()) {
    std::cout << text;
    return std::cout.good() ? 0 : fail("cannot write to standard output");
  }
  std::ofstream out(path_of(output), std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? 0 : fail("cannot write " + output);
}

int verify(const fs::path& folder, const fs::path& manifest_file) {
  std::ifstream in(manifest_file, std::ios::binary);
  if (!in) return fail("cannot read " + text_of(manifest_file), 2);
  std::stringstream body;
  body << in.rdbuf();
  const auto reading = duskmire::update::read_manifest(body.str());
  if (!reading.readable) return fail(text_of(manifest_file) + " is not an update manifest", 2);

  const auto stale = duskmire::update::find_stale(folder, reading.manifest.Files);
  for (const auto& key : stale) std::cout << key << "\n";
  return stale.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = duskmire::manifest_tool::utf8_arguments(argc, argv);
  duskmire::manifest_tool::use_binary_standard_output();
  if (args.empty()) return fail(std::string("missing arguments\n") + usage, 2);
  if (args[0] == "--help" || args[0] == "-h") {
    std::cout << usage;
    return 0;
  }
  if (args[0] == "verify") {
    if (args.size() != 3) return fail(std::string("verify takes DIR MANIFEST\n") + usage, 2);
    return verify(path_of(args[1]), path_of(args[2]));
  }

  std::string folder, url, output;
  bool have_url = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--url" && i + 1 < args.size()) {
      url = args[++i];
      have_url = true;
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (!args[i].starts_with("-") && folder.empty()) {
      folder = args[i];
    } else {
      return fail("unexpected argument " + args[i] + "\n" + usage, 2);
    }
  }
  if (folder.empty() || !have_url) return fail(std::string("DIR and --url BASE are needed\n") + usage, 2);
  return write_manifest(path_of(folder), url, output);
}
