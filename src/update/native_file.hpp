// The few file operations whose meaning differs between POSIX and Windows: reading a client file
// while a download may rename a new one over it, creating a file that must not exist yet,
// replacing a file by rename, and creating a folder; and ClientFolder, which does them beneath
// the client folder without following links that another user made. Each platform has its own
// file (native_file_posix.cpp, native_file_windows.cpp), chosen by the build.
//
// Errors are std::error_code values. Those that callers and tests ask about (a missing file or
// folder, a name that exists, no permission) compare equal to the portable std::errc values on
// both platforms.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "update/delta_file.hpp"

namespace duskmire::update::native {

class ClientFolder;

// Which file an open handle reads: equal for two handles of the same file, different once a new
// file has been renamed over the name.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// One state of a file: which file it is, its size and the time of its last write. A file whose
// stamp is unchanged has not been replaced, cut or written to since, short of someone setting
// its time back by hand.
struct FileStamp {
  FileIdentity identity;
  std::uint64_t size = 0;
  // In the platform's units: nanoseconds since 1970 on POSIX, 100 ns since 1601 on Windows.
  std::int64_t modified = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A file opened for reading. Other programs may go on reading, writing, renaming or deleting it
// meanwhile: a check must never stand in the way of a download or of the game.
class InputFile {
 public:
  InputFile() = default;
  InputFile(InputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  static InputFile open(const std::filesystem::path& path, std::error_code& error);

  [[nodiscard]] bool is_open() const { return handle_ != kNone; }
  // Up to bytes.size() bytes from the current position; 0 at the end.
  std::size_t read(std::span<unsigned char> bytes, std::error_code& error);
  // Moves the position to `offset` bytes from the start.
  void seek(std::uint64_t offset, std::error_code& error);
  // The size now and which file this is.
  void describe(std::uint64_t& size, FileIdentity& identity, std::error_code& error) const;
  // The file's stamp now.
  FileStamp stamp(std::error_code& error) const;

 private:
  friend class ClientFolder;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE
};

// A file created by this call, for writing. Fails with file_exists when the name is taken.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(OutputFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // closes without looking at the outcome: use close() when it matters

  static OutputFile create_new(const std::filesystem::path& path, std::error_code& error);

  [[nodiscard]] bool is_open() const { return handle_ != kNone; }
  bool write_all(std::span<const unsigned char> bytes);
  // Closes the file; false when a delayed write error shows up here.
  bool close();

 private:
  friend class ClientFolder;
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;
};

// Puts `from` in the place of `to` in one step: whoever opens `to` sees the old file or the new
// one, never none. Fails, leaving both as they were, when `to` cannot be replaced (on Windows:
// while a program holds it open without allowing deletion, as a running game may). The new file
// keeps what the system keeps of a file's rights: on POSIX the old file's permission bits (an
// executable stays executable, a private file private); on Windows nothing of the old file, whose
// read-only attribute would only keep the next update from replacing it.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether an error of replace_file means that another program holds the target or the new file
// for now (on Windows: the running game, a virus scanner, a sync client): worth another try later.
// Never on POSIX, where a rename waits for no one.
bool is_busy(const std::error_code& error);

// How long ClientFolder::replace_file tries a busy target again unless told otherwise.
inline constexpr std::chrono::milliseconds kReplacePatience{1000};

// A claim on a temporary file beneath a client folder: while it lasts, no other claim on the same
// file succeeds, in this process or in another (launchers running at once never write one
// temporary file together). It is a lock on the file itself (flock on POSIX; on Windows a
// byte-range lock far past any data, which no read or write meets), held through a handle that
// reads the file, so it goes with the handle: a launcher that is killed leaves no claim behind.
// The file keeps its claim while it is renamed, so the lock holds until the new file stands in its
// target's place.
class TemporaryClaim {
 public:
  TemporaryClaim() = default;
  [[nodiscard]] bool held() const { return file_.is_open(); }
  // Reads the claimed file; its position is the caller's.
  InputFile& file() { return file_; }
  [[nodiscard]] const FileIdentity& identity() const { return identity_; }
  // Lets the file go (also what the destructor does).
  void release() { file_ = InputFile(); }

 private:
  friend class ClientFolder;
  InputFile file_;
  FileIdentity identity_;
};

// Removes a file, a read-only one on Windows too; the error is the platform's.
std::error_code remove_file(const std::filesystem::path& path);

// Creates one folder with `mode` (POSIX permission bits; Windows takes the folder's inherited
// security instead). file_exists when the name is taken by anything.
std::error_code make_folder(const std::filesystem::path& path, unsigned mode);

// Whether `path` names a folder; false also when that cannot be told. (std::filesystem asks
// Windows without a "\\?\" name, which fails beyond MAX_PATH.)
bool is_folder(const std::filesystem::path& path);

// Whether the system can hold `name`, one name of a client file's path in UTF-8, as a name of its
// own. POSIX holds every name without "/" and NUL. Windows does not hold a name with any of
// <>:"|?* or a control character (":" also opens an alternate data stream or names a drive), one
// ending in "." or a blank (which Windows drops, so the name would be another file's), nor a device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$), also with an extension ("nul.txt").
bool can_hold_name(std::string_view name);

// The text under which the file system tells files apart: two paths with the same text name one
// file. Windows's file systems ignore letter case, so there it is the path in capital letters;
// nothing on POSIX, where paths with different bytes are different names.
std::optional<std::filesystem::path::string_type> case_folded(const std::filesystem::path& path);

// Calls `visit` for every regular file below `folder`, with its path and its name in UTF-8 (names
// that are not valid UTF-16 get U+FFFD in place of the faulty units; nothing throws): the walk of
// ClientFolder::walk_files, with `folder` joined to each path. Folders that cannot be read are
// passed over when `pass_over_unreadable`; otherwise the first such error ends the walk and is
// returned.
using FileVisitor = std::function<void(const std::filesystem::path& path, std::string_view name)>;
std::error_code walk_files(const std::filesystem::path& folder, bool pass_over_unreadable, const FileVisitor& visit);

// The error of an operation beneath a ClientFolder that met a link another user made.
enum class FolderError { foreign_link = 1 };
const std::error_category& folder_category();
inline std::error_code make_error_code(FolderError error) { return {static_cast<int>(error), folder_category()}; }

// A client folder, opened once, and the file work beneath it by paths relative to it.
//
// Players move large folders to another disk and leave a link of their own in their place, so a
// link the user made is followed. One that another user made is not: where the client folder
// lies in a folder that others may write to (a folder made under C:\ on Windows, a shared game
// folder on Linux), it would lead the launcher's writes into files of the player's own that the
// other user cannot reach. The rule is the one Linux keeps in sticky folders
// (fs.protected_symlinks), applied to every link met on the way: the folder itself when it is a
// link, every name of a relative path, and every name of the targets of the links followed. On
// POSIX these are symbolic links, and their owner is compared with the effective user; on Windows
// they are reparse points that stand for another name (symbolic links, junctions, mount points),
// and their owner SID is compared with the process token's user.
//
// Nothing is looked up by a text path after it was checked: each name is opened relative to the
// handle of the folder before it, links are opened as themselves and their owner read from that
// handle, and files are created, renamed and removed relative to the handle of their folder. An
// operation that meets a foreign link fails with FolderError::foreign_link before it has created,
// written or removed anything, and logs the path it was given and the link it met.
//
// Relative paths hold names only: no root, no "." or ".." (client_file_relative gives such
// paths). Operations may run on several threads at once.
class ClientFolder {
 public:
  ClientFolder();
  ClientFolder(ClientFolder&&) noexcept;
  ClientFolder& operator=(ClientFolder&&) noexcept;
  ClientFolder(const ClientFolder&) = delete;
  ClientFolder& operator=(const ClientFolder&) = delete;
  ~ClientFolder();

  // Opens the folder at `path`. When it cannot be opened (it is missing, it is a foreign link),
  // `error` says why, and every operation of the result fails with that error.
  static ClientFolder open(const std::filesystem::path& path, std::error_code& error);

  [[nodiscard]] const std::filesystem::path& path() const;

  // As InputFile::open, for the file at `relative`; a link the user made there is followed.
  InputFile open_file(const std::filesystem::path& relative, std::error_code& error) const;
  // As OutputFile::create_new: a new file at `relative`, whose folder must exist. A name that is
  // taken, by a link too, is file_exists.
  OutputFile create_new(const std::filesystem::path& relative, std::error_code& error) const;
  // Creates the folder `relative` and every missing folder on its way with `mode`.
  std::error_code make_folders(const std::filesystem::path& relative, unsigned mode = 0755) const;
  // As native::replace_file. A link at `to` is replaced itself, never what it points to; one that
  // another user made is not replaced at all. A busy target (is_busy) is tried again for
  // `patience`; zero tries once.
  std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::chrono::milliseconds patience = kReplacePatience) const;
  // Claims the regular file at `relative` (creating it, 0666, when `create` and it is missing) for
  // the caller's download alone: std::errc::device_or_resource_busy while another claim holds it.
  // A link at the last name is refused (too_many_symbolic_link_levels), never followed: a
  // temporary file is the launcher's own.
  TemporaryClaim claim(const std::filesystem::path& relative, bool create, std::error_code& error) const;
  // The claimed file at `relative` opened for reading and writing, once its claim is held; an
  // error when the name no longer leads to the claimed file.
  delta::AssemblyFile open_claimed(const std::filesystem::path& relative, const TemporaryClaim& claim,
                                   std::error_code& error) const;
  // Removes the file at `relative`; a link there is removed itself.
  std::error_code remove_file(const std::filesystem::path& relative) const;
  // Calls `visit` for every regular file below the folder, with its relative path and its name in
  // UTF-8. Folders the user linked are entered (each folder once, so a link to a folder above it
  // ends); foreign links, and links to files, are neither entered nor listed.
  using Visitor = std::function<void(const std::filesystem::path& relative, std::string_view name)>;
  std::error_code walk_files(bool pass_over_unreadable, const Visitor& visit) const;

  struct State;  // the platform's

 private:
  std::unique_ptr<State> state_;
};

// A number no other process running now has: keeps temporary names of two launchers apart.
unsigned long process_number();

// False only when no process with this number runs now; one that runs but may not be signalled
// or opened by us counts as running. (Windows: OpenProcess with SYNCHRONIZE, access denied
// meaning it runs, else WaitForSingleObject(process, 0) == WAIT_TIMEOUT.)
bool process_is_running(unsigned long number);

}  // namespace duskmire::update::native

template <>
struct std::is_error_code_enum<duskmire::update::native::FolderError> : std::true_type {};
