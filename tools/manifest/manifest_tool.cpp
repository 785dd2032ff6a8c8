// duskmire-manifest: writes the update manifest for a client folder, signed when asked, and
// verifies a published client folder against a manifest with exactly the launcher's check.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/console.hpp"
#include "update/check.hpp"
#include "update/client_path.hpp"
#include "update/file_hash.hpp"
#include "update/manifest.hpp"
#include "update/native_file.hpp"
#include "update/manifest_signature.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* usage = R"(usage:
  duskmire-manifest DIR --url BASE [--sign NAME.key] [-o FILE]
      Writes the update manifest of the client folder DIR: "url" is BASE, "files" maps each
      regular file's path below DIR ("/" between folders) to its CRC-32 as 8 lowercase hex
      digits. Writes to standard output, or to FILE. With --sign, the manifest also holds each
      file's SHA-256 ("sha256") and the signature of it all made with the secret key NAME.key.
  duskmire-manifest verify DIR MANIFEST [--key NAME.pub]
      Checks DIR against the manifest file MANIFEST as the launcher does and prints the keys of
      the files the launcher would download. Exit status 1 when any file is stale. With --key,
      MANIFEST must be signed with the secret key of the public key NAME.pub (exit status 2 and
      the reason when it is not), and every file must also have its signed SHA-256.
  duskmire-manifest keygen NAME
      Makes a signing key pair: NAME.key, the secret key (readable by its owner alone; keep it
      off the server), and NAME.pub, the public key the launcher is built with
      (DUSKMIRE_MANIFEST_KEY). Overwrites neither.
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

// Reads a whole file as text; nothing when it cannot be read.
std::optional<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The SHA-256 of each file the manifest lists, hashed by as many threads as the CRC pass uses.
std::optional<duskmire::update::Sha256Texts> hash_sha256(const fs::path& folder, const nlohmann::json& files,
                                                          std::string& problem) {
  std::vector<std::string> keys;
  for (const auto& [key, crc] : files.items()) keys.push_back(key);
  std::vector<std::string> digests(keys.size());
  std::vector<std::error_code> errors(keys.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < keys.size(); i = next++) {
      digests[i] = duskmire::update::file_sha256(folder / path_of(keys[i]), errors[i]);
    }
  };
  std::vector<std::jthread> workers;
  for (unsigned n = 1; n < duskmire::update::hash_workers(); ++n) workers.emplace_back(work);
  work();
  workers.clear();
  duskmire::update::Sha256Texts sha256;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (errors[i]) {
      problem = "cannot read " + keys[i] + ": " + errors[i].message();
      return std::nullopt;
    }
    sha256.emplace(keys[i], std::move(digests[i]));
  }
  return sha256;
}

// The manifest signed with `key`: the same url and files, each file's SHA-256, the signature.
std::optional<std::string> signed_text(const fs::path& folder, const nlohmann::json& manifest,
                                       const duskmire::update::ManifestSecretKey& key, std::string& problem) {
  duskmire::update::ManifestResponse content;
  content.URL = manifest["url"].get<std::string>();
  for (const auto& [name, crc] : manifest["files"].items()) content.Files.emplace(name, crc.get<std::string>());
  const auto sha256 = hash_sha256(folder, manifest["files"], problem);
  if (!sha256) return std::nullopt;
  return duskmire::update::write_signed_manifest(content, *sha256, key);
}

int write_manifest(const fs::path& folder, const std::string& url, const std::string& output,
                   const duskmire::update::ManifestSecretKey* sign_with) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) return fail("no folder at " + text_of(folder));

  // Regular files only, and through folder links only where the one running the tool made them:
  // the launcher's own walk, which on Windows treats junctions alike, where std::filesystem's
  // sees neither links nor junctions there.
  std::vector<fs::path> files;
  std::vector<std::uintmax_t> sizes;
  error = duskmire::update::native::walk_files(folder, false, [&](const fs::path& path, std::string_view) {
    files.push_back(path);
    std::error_code size_error;
    const std::uintmax_t size = fs::file_size(path, size_error);
    sizes.push_back(size_error ? 0 : size);  // only for batching and progress: hashing tells the fault
  });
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

  std::string text = manifest.dump(2) + "\n";
  if (sign_with != nullptr) {
    std::string problem;
    auto signed_manifest = signed_text(folder, manifest, *sign_with, problem);
    if (!signed_manifest) return fail(problem);
    text = std::move(*signed_manifest);
  }
  if (output.empty()) {
    std::cout << text;
    return std::cout.good() ? 0 : fail("cannot write to standard output");
  }
  std::ofstream out(path_of(output), std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return out ? 0 : fail("cannot write " + output);
}

int verify(const fs::path& folder, const fs::path& manifest_file, const duskmire::update::ManifestKey* key) {
  const auto body = read_text_file(manifest_file);
  if (!body) return fail("cannot read " + text_of(manifest_file), 2);
  if (key == nullptr) {
    const auto reading = duskmire::update::read_manifest(*body);
    if (!reading.readable) return fail(text_of(manifest_file) + " is not an update manifest", 2);
    const auto stale = duskmire::update::find_stale(folder, reading.manifest.Files);
    for (const auto& name : stale) std::cout << name << "\n";
    return stale.empty() ? 0 : 1;
  }

  // As a launcher built with the key reads it: nothing of a manifest the key did not sign counts.
  const auto reading = duskmire::update::read_signed_manifest(*body, *key);
  if (reading.trust != duskmire::update::ManifestTrust::signed_by_key) {
    return fail(text_of(manifest_file) + ": " + reading.problem, 2);
  }
  auto stale = duskmire::update::find_stale(folder, reading.manifest.Files);
  const std::set<std::string> crc_stale(stale.begin(), stale.end());
  for (const auto& name : stale) std::cerr << name << ": missing, unreadable, or its CRC-32 differs\n";
  // A player's launcher refuses a downloaded file whose SHA-256 differs, so a published file must
  // have its signed SHA-256 as well as its CRC.
  for (const auto& [name, sha256] : reading.sha256) {
    if (crc_stale.contains(name)) continue;
    const auto path = duskmire::update::client_file_path(folder, name);
    if (!path) continue;  // outside the folder: the launcher passes it over
    std::error_code error;
    if (duskmire::update::file_sha256(*path, error) != sha256) {
      std::cerr << name << ": its SHA-256 differs from the signed one\n";
      stale.push_back(name);
    }
  }
  for (const auto& name : stale) std::cout << name << "\n";
  return stale.empty() ? 0 : 1;
}

int keygen(const std::string& name) {
  const fs::path secret_path = path_of(name + ".key");
  const fs::path public_path = path_of(name + ".pub");
  std::error_code error;
  for (const fs::path& path : {secret_path, public_path}) {
    if (fs::exists(fs::symlink_status(path, error))) {
      return fail(text_of(path) + " exists; keygen overwrites no key (remove it first to make a new pair)");
    }
  }
  const auto key = duskmire::update::ManifestSecretKey::generate();
  if (const auto failed = duskmire::manifest_tool::write_new_private_file(secret_path, key.text() + "\n")) {
    return fail("cannot create " + text_of(secret_path) + ": " + failed.message());
  }
  std::ofstream out(public_path, std::ios::binary | std::ios::trunc);
  out << key.public_key().text() << "\n";
  out.close();
  if (!out) return fail("cannot write " + text_of(public_path));
  std::cerr << "wrote " << text_of(secret_path) << " (the secret key: keep it off the server) and "
            << text_of(public_path) << " (the public key: build the launcher with it)\n";
  return 0;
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
  if (args[0] == "keygen") {
    if (args.size() != 2 || args[1].empty()) return fail(std::string("keygen takes NAME\n") + usage, 2);
    return keygen(args[1]);
  }
  if (args[0] == "verify") {
    const bool with_key = args.size() == 5 && args[3] == "--key";
    if (args.size() != 3 && !with_key) return fail(std::string("verify takes DIR MANIFEST [--key NAME.pub]\n") + usage, 2);
    std::optional<duskmire::update::ManifestKey> key;
    if (with_key) {
      const auto text = read_text_file(path_of(args[4]));
      if (!text) return fail("cannot read " + args[4], 2);
      key = duskmire::update::ManifestKey::parse(*text);
      if (!key) return fail(args[4] + " holds no public key (keygen writes one into NAME.pub)", 2);
    }
    return verify(path_of(args[1]), path_of(args[2]), key ? &*key : nullptr);
  }

  std::string folder, url, output;
  std::optional<duskmire::update::ManifestSecretKey> sign_with;
  bool have_url = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--url" && i + 1 < args.size()) {
      url = args[++i];
      have_url = true;
    } else if (args[i] == "--sign" && i + 1 < args.size() && !sign_with) {
      const std::string key_file = args[++i];
      const auto text = read_text_file(path_of(key_file));
      if (!text) return fail("cannot read " + key_file, 2);
      sign_with = duskmire::update::ManifestSecretKey::parse(*text);
      if (!sign_with) return fail(key_file + " holds no secret key (keygen writes one into NAME.key)", 2);
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      output = args[++i];
    } else if (!args[i].starts_with("-") && folder.empty()) {
      folder = args[i];
    } else {
      return fail("unexpected argument " + args[i] + "\n" + usage, 2);
    }
  }
  if (folder.empty() || !have_url) return fail(std::string("DIR and --url BASE are needed\n") + usage, 2);
  return write_manifest(path_of(folder), url, output, sign_with ? &*sign_with : nullptr);
}
