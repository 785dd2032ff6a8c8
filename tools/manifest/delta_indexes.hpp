// The chunk indexes that `duskmire-manifest --delta` publishes beside the manifest, and verify's
// check of them.
//
// Beside the manifest FILE lies the folder FILE.delta; for a client file of key K (at least
// kSmallestIndexedFile bytes), FILE.delta/K.dmci is its chunk index and FILE.delta/K.dmci.blocks
// its block hashes. Keys are paths of files, so no key is a folder of another and no two keys
// share an index's name. The manifest names each index by a reference relative to its own
// address: served as the folder lies, manifest and delta folder side by side, each index is where
// the reference leads. The folder is named after the whole name of FILE, so that two manifests
// beside each other keep their indexes apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "update/delta_index.hpp"
#include "update/file_digest.hpp"
#include "update/manifest.hpp"

namespace duskmire::manifest_tool {

// Smaller files are fetched whole: an index and its requests would cost more than they save.
inline constexpr std::uint64_t kSmallestIndexedFile = std::uint64_t{1} << 20;

// What one read of a file gives: what the manifest says of it, and its index and block hashes.
struct IndexedDigest {
  update::FileDigest digest;  // size, CRC-32 and, when asked for, SHA-256 (empty otherwise)
  update::delta::IndexedFile indexed;
};
std::optional<IndexedDigest> digest_and_index(const std::filesystem::path& path,
                                              const update::delta::IndexFormat& format, bool with_sha256,
                                              unsigned workers, std::error_code& error);

// FILE.delta, beside FILE.
std::filesystem::path delta_folder_of(const std::filesystem::path& manifest);
// FILE.delta/K.dmci.
std::filesystem::path index_path_of(const std::filesystem::path& delta_folder, std::string_view key);
// "FILE.delta/K.dmci" as the manifest names it: relative to the manifest, every byte but letters,
// digits and "-._~" percent-encoded, the "/" between names kept.
std::string index_reference(const std::filesystem::path& manifest, std::string_view key);

// Why `folder` may not take the indexes: something stands there that is not a folder of chunk
// indexes (a file, a link, a folder holding any other file). Nothing when it may.
std::optional<std::string> delta_folder_problem(const std::filesystem::path& folder);

// Writes the indexes of one run. Each is written under a name of its own first (staged); install()
// puts them all in place at once, before the manifest that names them; remove_stale() then takes
// away the indexes of files the manifest no longer lists. Whatever is staged and not installed
// is removed when the writer ends.
class DeltaWriter {
 public:
  explicit DeltaWriter(std::filesystem::path manifest);
  ~DeltaWriter();
  DeltaWriter(const DeltaWriter&) = delete;
  DeltaWriter& operator=(const DeltaWriter&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  // The entry of `key` in the manifest's "delta", once its index and block hashes are staged;
  // nothing, and `problem` set, when they cannot be written.
  std::optional<update::DeltaEntry> stage(const std::string& key, const update::delta::IndexedFile& indexed,
                                          std::string& problem);
  // An error in words when an index could not be put in place.
  std::string install();
  void remove_stale();

 private:
  std::filesystem::path manifest_;
  std::filesystem::path folder_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> staged_;  // staged name, final name
  std::size_t installed_ = 0;
};

// verify's verdict on one entry of "delta".
struct IndexVerdict {
  // The index lies elsewhere than below the manifest's folder (an absolute address, a path from
  // the server's root): verify cannot read it, and says so.
  bool elsewhere = false;
  std::vector<std::string> problems;  // empty when the index is right and describes the file
};
// Reads the index the entry names (resolved against the manifest file's folder) and its block
// hashes, and the client file once: the index must have the entry's size and SHA-256 and be
// readable, its block hashes must be its own, and both must be what the file makes.
IndexVerdict check_index(const std::filesystem::path& client_folder, const std::filesystem::path& manifest_file,
                         const std::string& key, const update::DeltaEntry& entry);

}  // namespace duskmire::manifest_tool
