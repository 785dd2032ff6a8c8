// duskmire-manifest: writes the update manifest for a client folder, signed when asked, and
// verifies a published client folder against a manifest with exactly the launcher's check.
//
// It is run by an operator with a secret key at hand, so it refuses what could lose or leak the
// key or ship a manifest no launcher takes: it writes over no file that is not a manifest, makes
// no manifest of a folder a secret key lies in, lists none of its own files, and signs only an
// absolute http(s) url and a release number. docs/signed-updates.md lists every refusal, and
// docs/delta-updates.md those of --delta, which writes the chunk indexes of the large files.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manifest/console.hpp"
#include "manifest/delta_indexes.hpp"
#include "manifest/listing.hpp"
#include "update/address.hpp"
#include "update/check.hpp"
#include "update/client_path.hpp"
#include "update/file_digest.hpp"
#include "update/file_hash.hpp"
#include "update/manifest.hpp"
#include "update/manifest_signature.hpp"
#include "update/native_file.hpp"

namespace fs = std::filesystem;
using duskmire::manifest_tool::ListedFile;

namespace {

constexpr const char* usage = R"(usage:
  duskmire-manifest DIR --url BASE [-o FILE] [--exclude PATTERN]...
      Writes the update manifest of the client folder DIR: "url" is BASE (an absolute http or
      https address), "files" maps each regular file's path below DIR ("/" between folders) to its
      CRC-32 as 8 lowercase hex digits. Writes to standard output, or to FILE, which must not
      exist or hold an update manifest. --exclude leaves out the files a pattern names (repeatable;
      "*" and "?" within a name; a pattern without "/" matches any name on the path, as ".git").
  duskmire-manifest DIR --url BASE --sign NAME.key (--release N | --previous FILE) [-o FILE] ...
      The signed manifest: also each file's SHA-256 ("sha256") and size ("size"), the release
      number ("release") and the signature of it all made with the secret key NAME.key. The
      release is N (1 or more), or one more than the release of FILE, the last release's manifest.
  duskmire-manifest DIR --url BASE [--sign ...] -o FILE --delta ...
      Also a chunk index of every file of at least 1 MiB, with which a launcher that has an older
      copy fetches only the bytes that changed: FILE.delta/KEY.dmci and FILE.delta/KEY.dmci.blocks
      beside FILE, named in the manifest's "delta" member (relative to the manifest's address,
      with each index's SHA-256 and size; signed with the rest). Publish FILE.delta beside the
      manifest. Indexes of files no longer listed are removed from FILE.delta.
  duskmire-manifest verify DIR MANIFEST [--key NAME.pub]... [--url BASE]
      Checks DIR against the manifest file MANIFEST as the launcher does and prints the keys of
      the files the launcher would download (exit status 1), or one line naming the url, the
      release and the key when every file is right. With --key (repeatable; a file may hold
      several keys), MANIFEST must be signed with the secret key of one of them (exit status 2 and
      the reason when it is not), and every file must also have its signed size and SHA-256. With
      --url, the manifest's url must be BASE. The chunk indexes of "delta" that lie beside the
      manifest are checked too: their SHA-256 and size, and that they describe their files (exit
      status 1 when one does not).
  duskmire-manifest keygen NAME
      Makes a signing key pair: NAME.key, the secret key (readable by its owner alone; keep it
      off the server), and NAME.pub, the public key the launcher is built with
      (DUSKMIRE_MANIFEST_KEY). Overwrites neither.
  duskmire-manifest --help
)";

// A manifest larger than this is no manifest of ours: the launcher reads at most 256 MiB.
constexpr std::uintmax_t kLargestManifest = std::uintmax_t{256} << 20;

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

// Reads a whole file as text; nothing when it cannot be read or is larger than `limit`.
std::optional<std::string> read_text_file(const fs::path& path, std::uintmax_t limit = kLargestManifest) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  if (error || size > limit) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The listed files in batches of about kBatchBytes, so that the progress line moves on a slow
// disk; a batch is large enough that its ragged end costs little.
template <typename HashBatch>
bool hash_in_batches(const std::vector<ListedFile>& files, const HashBatch& hash_batch) {
  constexpr std::uintmax_t kBatchBytes = std::uintmax_t{512} << 20;
  Progress progress(files.size());
  std::uintmax_t bytes = 0;
  for (std::size_t first = 0; first < files.size();) {
    std::size_t last = first;
    std::uintmax_t batch_bytes = 0;
    while (last < files.size() && (last == first || batch_bytes < kBatchBytes)) batch_bytes += files[last++].size;
    if (!hash_batch(std::span(files.data() + first, last - first))) return false;
    bytes += batch_bytes;
    first = last;
    progress.step(first, bytes);
  }
  return true;
}

// Runs `work(i)` for i below `count` on as many threads as the check's pool.
template <typename Work>
void on_workers(std::size_t count, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  std::vector<std::jthread> helpers;
  for (unsigned n = 1; n < duskmire::update::hash_workers() && n < count; ++n) helpers.emplace_back(worker);
  worker();
}

// What a manifest of the folder holds. Unsigned: each file's CRC, by the check's own pool (large
// files cut into ranges). Signed: CRC, SHA-256 and size of each file from one read of it. With
// `delta`: each file of at least kSmallestIndexedFile bytes read once for all of that and its
// chunk index, which `delta` stages.
std::optional<duskmire::update::SignedContent> hash_folder(const std::vector<ListedFile>& files, bool with_signed_facts,
                                                            duskmire::manifest_tool::DeltaWriter* delta,
                                                            std::string& problem) {
  duskmire::update::SignedContent content;
  const auto take = [&](const ListedFile& file, duskmire::update::FileDigest&& digest) {
    content.manifest.Files.emplace(file.key, std::move(digest.crc));
    if (!with_signed_facts) return;
    content.sha256.emplace(file.key, std::move(digest.sha256));
    content.size.emplace(file.key, digest.size);
  };
  const bool whole = hash_in_batches(files, [&](std::span<const ListedFile> batch) {
    std::vector<const ListedFile*> plain;
    std::vector<const ListedFile*> indexed;
    for (const ListedFile& file : batch) {
      (delta != nullptr && file.size >= duskmire::manifest_tool::kSmallestIndexedFile ? indexed : plain).push_back(&file);
    }
    if (!with_signed_facts) {
      std::vector<fs::path> paths;
      for (const ListedFile* file : plain) paths.push_back(file->path);
      const auto hashes = duskmire::update::hash_files(paths);
      for (std::size_t i = 0; i < plain.size(); ++i) {
        if (hashes[i].error) {
          problem = "cannot read " + text_of(plain[i]->path) + ": " + hashes[i].error.message();
          return false;
        }
        content.manifest.Files.emplace(plain[i]->key, hashes[i].crc);
      }
    } else {
      std::vector<duskmire::update::FileDigest> digests(plain.size());
      std::vector<std::error_code> errors(plain.size());
      on_workers(plain.size(), [&](std::size_t i) {
        digests[i] = duskmire::update::digest_file(plain[i]->path, duskmire::update::WithCrc::yes, errors[i]);
      });
      for (std::size_t i = 0; i < plain.size(); ++i) {
        if (errors[i]) {
          problem = "cannot read " + text_of(plain[i]->path) + ": " + errors[i].message();
          return false;
        }
        take(*plain[i], std::move(digests[i]));
      }
    }
    if (indexed.empty()) return true;
    // The chunks' hashes on the cores the files leave: a batch of one large file takes them all.
    const unsigned per_file =
        std::max(1u, duskmire::update::hash_workers() / static_cast<unsigned>(std::min<std::size_t>(indexed.size(), 64)));
    std::vector<std::optional<duskmire::manifest_tool::IndexedDigest>> made(indexed.size());
    std::vector<std::error_code> errors(indexed.size());
    on_workers(indexed.size(), [&](std::size_t i) {
      made[i] = duskmire::manifest_tool::digest_and_index(indexed[i]->path, duskmire::update::delta::kDefaultFormat,
                                                          with_signed_facts, per_file, errors[i]);
    });
    for (std::size_t i = 0; i < indexed.size(); ++i) {
      if (!made[i]) {
        problem = "cannot read " + text_of(indexed[i]->path) + ": " + errors[i].message();
        return false;
      }
      auto entry = delta->stage(indexed[i]->key, made[i]->indexed, problem);
      if (!entry) return false;
      content.manifest.Delta.emplace(indexed[i]->key, std::move(*entry));
      take(*indexed[i], std::move(made[i]->digest));
      made[i].reset();  // its block hashes are written: no need to hold them
    }
    return true;
  });
  if (!whole) return std::nullopt;
  return content;
}

// Why `output` may not be written, or nothing: a file stands there that is not an update manifest
// (a secret key, for one), or something else than a file.
std::optional<std::string> output_problem(const fs::path& output) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(output, error))) return std::nullopt;
  const auto existing = fs::is_regular_file(fs::status(output, error)) ? read_text_file(output) : std::nullopt;
  if (existing && duskmire::update::read_manifest(*existing).readable) return std::nullopt;
  return text_of(output) + " exists and is not an update manifest; duskmire-manifest writes over nothing else "
                           "(remove it first, if it really is to go)";
}

// Puts `text` in the place of `output` in one step, through a new file beside it: never through a
// link standing there, never over a file that is not an update manifest.
int write_output(const fs::path& output, const std::string& text) {
  // Asked again now that the hashing is done: the file may have come meanwhile.
  if (const auto problem = output_problem(output)) return fail(*problem, 2);
  std::error_code error;
  std::string suffix = ".";
  suffix += std::to_string(duskmire::update::native::process_number());
  suffix += ".new";
  fs::path temporary = output;
  temporary += suffix;
  duskmire::update::native::OutputFile file = duskmire::update::native::OutputFile::create_new(temporary, error);
  if (error) return fail("cannot write " + text_of(output) + ": " + error.message());
  const bool written = file.write_all({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
  if (!file.close() || !written) {
    duskmire::update::native::remove_file(temporary);
    return fail("cannot write " + text_of(output));
  }
  if (const auto replaced = duskmire::update::native::replace_file(temporary, output)) {
    duskmire::update::native::remove_file(temporary);
    return fail("cannot write " + text_of(output) + ": " + replaced.message());
  }
  return 0;
}

struct WriteOptions {
  fs::path folder;
  std::string url;
  std::string output;  // empty: standard output
  std::vector<std::string> excludes;
  const duskmire::update::ManifestSecretKey* sign_with = nullptr;
  std::uint64_t release = 0;  // with sign_with
  bool delta = false;         // chunk indexes beside the output (which is then a file)
  // Files the tool reads or writes itself besides the output, never listed: the previous
  // manifest, chunk indexes.
  std::vector<fs::path> own_files;
};

// Writes the manifest of the folder, and with options.delta the chunk indexes of its large files
// into the folder beside it, which the manifest's "delta" member names.
int write_manifest(const WriteOptions& options) {
  std::error_code error;
  if (!fs::is_directory(options.folder, error)) return fail("no folder at " + text_of(options.folder));
  // Before the hashing, which may take minutes.
  const fs::path output = path_of(options.output);
  if (!options.output.empty()) {
    if (const auto problem = output_problem(output)) return fail(*problem, 2);
  }
  std::optional<duskmire::manifest_tool::DeltaWriter> delta;
  if (options.delta) {
    delta.emplace(output);
    if (const auto problem = duskmire::manifest_tool::delta_folder_problem(delta->folder())) return fail(*problem, 2);
  }
  std::vector<fs::path> own_files = options.own_files;
  if (!options.output.empty()) own_files.push_back(output);
  std::vector<fs::path> own_folders;
  if (delta) own_folders.push_back(delta->folder());
  const auto listing = duskmire::manifest_tool::list_folder(options.folder, options.excludes, own_files, own_folders);
  if (!listing.problem.empty()) return fail(listing.problem, 2);
  for (const std::string& key : listing.passed_over) {
    std::cerr << "duskmire-manifest: not listed: " << key
              << " (a name beginning with .duskmire- is a launcher's own temporary file, which no launcher fetches)\n";
  }

  std::string problem;
  auto content = hash_folder(listing.files, options.sign_with != nullptr, delta ? &*delta : nullptr, problem);
  if (!content) return fail(problem);
  content->manifest.URL = options.url;
  std::string text;
  if (options.sign_with != nullptr) {
    content->release = options.release;
    text = duskmire::update::write_signed_manifest(*content, *options.sign_with);
  } else {
    text = duskmire::update::write_manifest(content->manifest);
  }
  if (options.output.empty()) {
    std::cout << text;
    return std::cout.good() ? 0 : fail("cannot write to standard output");
  }
  if (delta) {
    // Asked again now that the hashing is done, before anything is put in place; the indexes go
    // first, so that the manifest that names them never stands without them.
    if (const auto problem_now = output_problem(output)) return fail(*problem_now, 2);
    if (const std::string failed = delta->install(); !failed.empty()) return fail(failed);
  }
  const int status = write_output(output, text);
  if (status == 0 && delta) delta->remove_stale();
  return status;
}

// The one line verify prints: what the manifest is and what it names.
std::string description(const fs::path& manifest_file, const std::string& url, std::size_t files,
                        const duskmire::update::SignedManifestReading* reading) {
  std::string text = text_of(manifest_file) + ": ";
  if (reading != nullptr) {
    text += "signed by key " + reading->signed_by + ", release " + std::to_string(reading->content.release) + ", ";
  } else {
    text += "unsigned, ";
  }
  return text + "url " + url + ", " + std::to_string(files) + (files == 1 ? " file" : " files");
}

// The signed check of a published folder: each file's size, CRC-32 and SHA-256 from one read.
std::vector<std::string> signed_differences(const fs::path& folder, const duskmire::update::SignedContent& content) {
  struct Item {
    const std::string* key;
    std::optional<fs::path> path;
    std::string reason;  // empty: the file is right
  };
  std::vector<Item> items;
  for (const auto& [key, crc] : content.manifest.Files) items.push_back({&key, duskmire::update::client_file_path(folder, key), {}});
  on_workers(items.size(), [&](std::size_t i) {
    Item& item = items[i];
    if (!item.path) return;  // outside the folder: the launcher passes it over
    std::error_code error;
    const auto digest = duskmire::update::digest_file(*item.path, duskmire::update::WithCrc::yes, error);
    const std::string& key = *item.key;
    if (error) {
      item.reason = "missing or unreadable (" + error.message() + ")";
    } else if (digest.size != content.size.at(key)) {
      item.reason = "its size is " + std::to_string(digest.size) + " bytes, not the signed " +
                    std::to_string(content.size.at(key));
    } else if (digest.sha256 != content.sha256.at(key)) {
      item.reason = "its SHA-256 differs from the signed one";
    } else if (digest.crc != content.manifest.Files.at(key)) {
      item.reason = "its CRC-32 differs from the manifest's";
    }
  });
  std::vector<std::string> differing;
  for (const Item& item : items) {
    if (item.reason.empty()) continue;
    std::cerr << *item.key << ": " << item.reason << "\n";
    differing.push_back(*item.key);
  }
  return differing;
}

// What verify found of the chunk indexes the manifest names.
struct IndexCheck {
  std::size_t right = 0;
  std::size_t wrong = 0;
  std::size_t elsewhere = 0;  // not beside the manifest: not checked
  // What the line of a right folder adds: nothing when the manifest names no index.
  [[nodiscard]] std::string summary() const {
    std::string text;
    if (right == 1) text = ", and its chunk index describes its file";
    if (right > 1) text = ", and its " + std::to_string(right) + " chunk indexes describe their files";
    if (elsewhere != 0) {
      text += "; " + std::to_string(elsewhere) + (elsewhere == 1 ? " chunk index lies" : " chunk indexes lie") +
              " elsewhere than beside the manifest and " + (elsewhere == 1 ? "was" : "were") + " not checked";
    }
    return text;
  }
};

// Each entry of "delta": its index, read from beside the manifest, and its file read once. The
// problems go to standard error, one line each, after the entry's key.
IndexCheck check_indexes(const fs::path& folder, const fs::path& manifest_file,
                         const std::map<std::string, duskmire::update::DeltaEntry>& delta) {
  std::vector<std::pair<const std::string*, const duskmire::update::DeltaEntry*>> entries;
  for (const auto& [key, entry] : delta) entries.emplace_back(&key, &entry);
  std::vector<duskmire::manifest_tool::IndexVerdict> verdicts(entries.size());
  on_workers(entries.size(), [&](std::size_t i) {
    verdicts[i] = duskmire::manifest_tool::check_index(folder, manifest_file, *entries[i].first, *entries[i].second);
  });
  IndexCheck check;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (verdicts[i].elsewhere) {
      std::cerr << *entries[i].first << ": its chunk index " << entries[i].second->index
                << " lies elsewhere than beside the manifest; verify reads only indexes there\n";
      ++check.elsewhere;
    } else if (verdicts[i].problems.empty()) {
      ++check.right;
    } else {
      for (const auto& problem : verdicts[i].problems) std::cerr << *entries[i].first << ": " << problem << "\n";
      ++check.wrong;
    }
  }
  return check;
}

int verify(const fs::path& folder, const fs::path& manifest_file, const std::vector<duskmire::update::ManifestKey>& keys,
           const std::optional<std::string>& expected_url) {
  const auto body = read_text_file(manifest_file);
  if (!body) return fail("cannot read " + text_of(manifest_file), 2);
  std::optional<duskmire::update::SignedManifestReading> signed_reading;
  duskmire::update::ManifestResponse manifest;
  if (keys.empty()) {
    auto reading = duskmire::update::read_manifest(*body);
    if (!reading.readable) return fail(text_of(manifest_file) + " is not an update manifest: " + reading.problem, 2);
    manifest = std::move(reading.manifest);
  } else {
    // As a launcher built with the keys reads it: nothing of a manifest they did not sign counts.
    signed_reading = duskmire::update::read_signed_manifest(*body, keys);
    if (signed_reading->trust != duskmire::update::ManifestTrust::signed_by_key) {
      return fail(text_of(manifest_file) + ": " + signed_reading->problem, 2);
    }
    manifest = signed_reading->content.manifest;
  }
  if (!duskmire::update::is_http_address(manifest.URL)) {
    return fail(text_of(manifest_file) + ": its url \"" + manifest.URL +
                    "\" is not an absolute http or https address: the launcher could download nothing",
                2);
  }
  if (expected_url && manifest.URL != *expected_url) {
    return fail(text_of(manifest_file) + ": its url is " + manifest.URL + ", not " + *expected_url, 2);
  }
  const std::string line = description(manifest_file, manifest.URL, manifest.Files.size(), signed_reading ? &*signed_reading : nullptr);
  std::vector<std::string> stale;
  if (!signed_reading) {
    stale = duskmire::update::find_stale(folder, manifest.Files);
    for (const auto& name : stale) std::cerr << name << ": missing, unreadable, or its CRC-32 differs\n";
  } else {
    stale = signed_differences(folder, signed_reading->content);
  }
  const IndexCheck indexes = check_indexes(folder, manifest_file, manifest.Delta);
  if (stale.empty() && indexes.wrong == 0) {
    std::cout << line << ", all as the manifest says" << indexes.summary() << "\n";
    return std::cout.good() ? 0 : 1;
  }
  for (const auto& name : stale) std::cout << name << "\n";
  std::string counts;
  if (!stale.empty()) counts = std::to_string(stale.size()) + " differ";
  if (indexes.wrong != 0) {
    if (!counts.empty()) counts += ", ";
    counts += indexes.wrong == 1 ? "1 chunk index is wrong" : std::to_string(indexes.wrong) + " chunk indexes are wrong";
  }
  std::cerr << line << ": " << counts << "\n";
  return 1;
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
            << text_of(public_path) << " (the public key, fingerprint " << key.public_key().fingerprint()
            << ": build the launcher with it)\n";
  return 0;
}

std::optional<std::uint64_t> whole_number(const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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
    std::vector<std::string> positional;
    std::vector<duskmire::update::ManifestKey> keys;
    std::optional<std::string> expected_url;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--key" && i + 1 < args.size()) {
        const std::string key_file = args[++i];
        const auto text = read_text_file(path_of(key_file), 64 * 1024);
        if (!text) return fail("cannot read " + key_file, 2);
        const auto read = duskmire::update::ManifestKey::parse_list(*text);
        if (!read) return fail(key_file + " holds no public key (keygen writes one into NAME.pub)", 2);
        keys.insert(keys.end(), read->begin(), read->end());
      } else if (args[i] == "--url" && i + 1 < args.size()) {
        expected_url = args[++i];
      } else if (!args[i].starts_with("-") && positional.size() < 2) {
        positional.push_back(args[i]);
      } else {
        return fail("unexpected argument " + args[i] + "\n" + usage, 2);
      }
    }
    if (positional.size() != 2) {
      return fail(std::string("verify takes DIR MANIFEST [--key NAME.pub]... [--url BASE]\n") + usage, 2);
    }
    return verify(path_of(positional[0]), path_of(positional[1]), keys, expected_url);
  }

  WriteOptions options;
  std::string folder;
  std::optional<std::string> url;
  std::optional<duskmire::update::ManifestSecretKey> sign_with;
  std::optional<std::string> release_text;
  std::optional<std::string> previous;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--url" && i + 1 < args.size()) {
      url = args[++i];
    } else if (args[i] == "--sign" && i + 1 < args.size() && !sign_with) {
      const std::string key_file = args[++i];
      const auto text = read_text_file(path_of(key_file), 64 * 1024);
      if (!text) return fail("cannot read " + key_file, 2);
      sign_with = duskmire::update::ManifestSecretKey::parse(*text);
      if (!sign_with) return fail(key_file + " holds no secret key (keygen writes one into NAME.key)", 2);
    } else if (args[i] == "-o" && i + 1 < args.size()) {
      options.output = args[++i];
    } else if (args[i] == "--exclude" && i + 1 < args.size()) {
      options.excludes.push_back(args[++i]);
    } else if (args[i] == "--release" && i + 1 < args.size()) {
      release_text = args[++i];
    } else if (args[i] == "--previous" && i + 1 < args.size()) {
      previous = args[++i];
    } else if (args[i] == "--delta") {
      options.delta = true;
    } else if (!args[i].starts_with("-") && folder.empty()) {
      folder = args[i];
    } else {
      return fail("unexpected argument " + args[i] + "\n" + usage, 2);
    }
  }
  if (folder.empty() || !url) return fail(std::string("DIR and --url BASE are needed\n") + usage, 2);
  if (!duskmire::update::is_http_address(*url)) {
    return fail("--url must be an absolute http or https address, such as https://files.example.org/client, not \"" +
                    *url + "\"",
                2);
  }
  options.folder = path_of(folder);
  options.url = *url;
  if (options.delta && options.output.empty()) {
    return fail("--delta writes the chunk indexes into a folder beside the manifest: give -o FILE as well", 2);
  }

  if (!sign_with && (release_text || previous)) {
    return fail("--release and --previous number signed manifests: give --sign NAME.key as well", 2);
  }
  if (sign_with) {
    std::optional<std::uint64_t> previous_release;
    if (previous) {
      const auto text = read_text_file(path_of(*previous));
      if (!text) return fail("cannot read the previous manifest " + *previous, 2);
      const auto members = duskmire::update::read_signed_manifest_members(*text);
      if (!members.reading.readable || !members.release || *members.release == 0) {
        return fail(*previous + " holds no release number: give the signed manifest of the last release, or --release N",
                    2);
      }
      previous_release = *members.release;
      options.own_files.push_back(path_of(*previous));
    }
    if (release_text) {
      const auto release = whole_number(*release_text);
      if (!release || *release == 0) {
        return fail("--release takes a whole number from 1 on, not \"" + *release_text + "\"", 2);
      }
      if (previous_release && *release <= *previous_release) {
        return fail("--release " + *release_text + " is not above release " + std::to_string(*previous_release) +
                        " of " + *previous + ": launchers that installed that release would refuse this one",
                    2);
      }
      options.release = *release;
    } else if (previous_release) {
      if (*previous_release == UINT64_MAX) return fail("the previous release is the last number there is", 2);
      options.release = *previous_release + 1;
    } else {
      return fail("a signed manifest needs its release number: give --release N (1 for the first), or --previous "
                  "FILE with the manifest of the last release",
                  2);
    }
    options.sign_with = &*sign_with;
  }
  return write_manifest(options);
}
