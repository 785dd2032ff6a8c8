// The few file operations whose meaning differs between POSIX and Windows: reading a client file
// while a download may rename a new one over it, creating a file that must not exist yet,
// replacing a file by rename, and creating a folder. Each platform has its own file
// (native_file_posix.cpp, native_file_windows.cpp), chosen by the build.
//
// Errors are std::error_code values. Those that callers and tests ask about (a missing file or
// folder, a name that exists, no permission) compare equal to the portable std::errc values on
// both platforms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

namespace duskmire::update::native {

// Which file an open handle reads: equal for two handles of the same file, different once a new
// file has been renamed over the name.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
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

 private:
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
// that are not valid UTF-16 get U+FFFD in place of the faulty units; nothing throws). Links are
// neither followed nor listed, nor are junctions on Windows: the walk stays inside the folder and
// ends. Folders that cannot be read are passed over when `pass_over_unreadable`; otherwise the
// first such error ends the walk and is returned.
using FileVisitor = std::function<void(const std::filesystem::path& path, std::string_view name)>;
std::error_code walk_files(const std::filesystem::path& folder, bool pass_over_unreadable, const FileVisitor& visit);

// A number no other process running now has: keeps temporary names of two launchers apart.
unsigned long process_number();

// False only when no process with this number runs now; one that runs but may not be signalled
// or opened by us counts as running. (Windows: OpenProcess with SYNCHRONIZE, access denied
// meaning it runs, else WaitForSingleObject(process, 0) == WAIT_TIMEOUT.)
bool process_is_running(unsigned long number);

}  // namespace duskmire::update::native
