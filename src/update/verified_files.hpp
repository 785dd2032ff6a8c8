// Which client files a launcher with a key has read whole and found to be the signed ones,
// remembered between runs, so that the check of an unchanged client does not hash it again at
// every start. An entry holds the file's stamp (which file, its size, its last write) and the
// SHA-256 the file had then; it counts only while the file still has that very stamp, so a file
// that was replaced (a download's rename gives a new file), cut, grown or written to is hashed
// again, whatever the entry says.
//
// The state file: verified-files.txt in the user's state folder (state/state_folder.hpp), one
// section for each of the most recently checked client folders, keyed by the folder's absolute
// path. A file that is missing, corrupt, too large or cannot be written is passed over with a
// warning in the log: the check then hashes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "update/native_file.hpp"

namespace duskmire::update {

class VerifiedFiles {
 public:
  static constexpr const char* kFileName = "verified-files.txt";
  // Past this the file is not read (and a section that would make it larger is not written).
  static constexpr std::size_t kFileLimit = std::size_t{64} << 20;
  // How many client folders the file remembers; the least recently checked goes first.
  static constexpr std::size_t kFolders = 8;

  // The entries of client folder `folder` from the state file `file`; none when `file` is empty.
  static VerifiedFiles load(const std::filesystem::path& file, const std::filesystem::path& folder);

  // The SHA-256 text remembered for the file of `key`, when its stamp is still `stamp`.
  [[nodiscard]] std::optional<std::string> sha256_of(const std::string& key, const native::FileStamp& stamp) const;
  void remember(const std::string& key, const native::FileStamp& stamp, std::string sha256);
  void forget(const std::string& key);
  // Forgets every key that `files` (the manifest's) does not list.
  void retain_only(const std::map<std::string, std::string>& files);

  // Writes this folder's entries into the state file in place of its old section, when they have
  // changed since load.
  void save();

  [[nodiscard]] std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    native::FileStamp stamp;
    std::string sha256;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  std::filesystem::path file_;
  std::string folder_;  // the section's name: the folder's absolute path in UTF-8
  std::map<std::string, Entry> entries_;
  bool changed_ = false;
};

}  // namespace duskmire::update
