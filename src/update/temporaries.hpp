// The files a download keeps beside its targets before they become client files: their names,
// what is remembered of a transfer that may go on in a later run, and the cleanup of those that
// nobody will use.
//
// Every such name begins with ".duskmire-", a namespace of the launcher's own that the operator's
// manifests leave alone, and none grows with its target's name (which may already be as long as
// the file system allows):
//
//   .duskmire-<process>-<number>.part   a temporary file of one running download, used once: the
//                                       process number keeps launchers running at once apart
//   .duskmire-resume-<digest>.part      the new file of one key at one version, as far as it came:
//                                       the next run goes on from it, or renames it into place
//   .duskmire-resume-<digest>.state     what is known of it (resume_record below)
//
// The digest is the first 128 bits of a SHA-256 over the target's path and the version the
// manifest expects, so a later manifest that asks for other content of the file names another
// temporary, and the old one is no longer kept. A download claims the resumable temporary before
// it reads or writes it (native::ClientFolder::claim): a second launcher, or a second download of
// this one, that finds it claimed takes a temporary file of its own instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace duskmire::update {

namespace native {
class ClientFolder;
}

// The content a download must end with, as the resumable temporary's name and record hold it:
// "crc <CRC text>" from an unsigned manifest, "sha256 <hex> size <bytes>" from a signed one.
std::string expected_version(std::string_view crc, const std::optional<std::string>& sha256,
                             std::optional<std::uint64_t> size);

// Both names, relative to the client folder, in the folder of `target` (a path relative to it).
struct ResumableNames {
  std::filesystem::path part;
  std::filesystem::path record;
};
ResumableNames resumable_names(const std::filesystem::path& target, std::string_view version);

// What a download writes down about its resumable temporary whenever it stops or has written
// another stretch, so that the next run knows what the file holds without trusting its size alone.
struct ResumeRecord {
  std::string version;      // the file's expected version (expected_version)
  std::string validator;    // the strong ETag, or Last-Modified, the server gave; empty: none
  std::uint64_t length = 0;  // bytes at the start of the temporary that are the new file's
  bool complete = false;     // the whole new file, its checks passed: only its replace is left
};

// The record at `record` (relative to the folder); nothing when it is missing, unreadable or not
// of this form: a small text, line by line, at most 4 KiB.
std::optional<ResumeRecord> read_resume_record(const native::ClientFolder& folder,
                                               const std::filesystem::path& record);
// Written whole or not at all: a new file, renamed over the old one.
std::error_code write_resume_record(const native::ClientFolder& folder, const std::filesystem::path& record,
                                    const ResumeRecord& contents);
// Removes the record and its temporary (whichever of them exists).
void remove_resumable(const native::ClientFolder& folder, const ResumableNames& names);

// A temporary file of this process's own beside `target` (relative to the folder), known to be in
// use from its making until it goes out of scope: the cleanup of a download running beside this
// one leaves it alone.
class PrivateTemporary {
 public:
  explicit PrivateTemporary(const std::filesystem::path& target);
  ~PrivateTemporary();
  PrivateTemporary(const PrivateTemporary&) = delete;
  PrivateTemporary& operator=(const PrivateTemporary&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  unsigned long number_ = 0;
};

// Removes, anywhere below `folder`, the temporary files nobody will use: those of downloads that
// ended (the launcher was killed, or crashed) and resumable ones that no longer fit. Those of
// downloads still running, in this process or another launcher, are left alone, and so is a
// resumable temporary that another download holds claimed.
//
// `current`: the resumable temporaries (ResumableNames::part) that fit the download about to run,
// one for each stale key at the version the manifest expects; they are kept, with their records,
// and every other resumable one goes. Null: the stale list is not known (the check failed), and
// every resumable temporary stays for a later run. Folders the user linked are searched; foreign
// links are not.
void remove_abandoned_temporaries(const native::ClientFolder& folder,
                                  const std::set<std::filesystem::path>* current = nullptr);

}  // namespace duskmire::update
