#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "update/native_file.hpp"
#include "update/native_file_windows.hpp"
#include "update/windows_path.hpp"

namespace duskmire::update::native {

bool rename_ex_unsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_INVALID_LEVEL || code == ERROR_CALL_NOT_IMPLEMENTED;
}

bool is_busy(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION || code == ERROR_ACCESS_DENIED;
}

bool is_busy(const std::error_code& error) {
  // windows_error gives access denied as the portable value.
  if (error == std::errc::permission_denied) return true;
  return error.category() == std::system_category() && is_busy(static_cast<DWORD>(error.value()));
}

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t from_handle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? std::intptr_t{-1} : reinterpret_cast<std::intptr_t>(handle);
}

// A file on a network folder: the redirector may hold written data back and learn only later that
// the server refused it. FileRemoteProtocolInfo is answered only for such files.
bool is_remote(HANDLE file) {
  FILE_REMOTE_PROTOCOL_INFO information{};
  return ::GetFileInformationByHandleEx(file, FileRemoteProtocolInfo, &information, sizeof information) != 0;
}

// FileRenameInfoEx and its flags (Windows 10 1709 and later; the read-only one since 1809), which
// mingw's headers have only for newer targets, or not at all.
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;
constexpr DWORD kRenameIgnoreReadOnly = 0x40;
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Renames `from` over `to` (both extended-length names) with POSIX semantics: the target is
// replaced even while others hold it open with FILE_SHARE_DELETE (an antivirus scanning a fresh
// file, a backup or sync client, the launcher's own check), whose handles go on reading the old
// file; a read-only target is replaced too. 0, or the Windows error.
DWORD rename_with_posix_semantics(const std::wstring& from, const std::wstring& to) {
  const HANDLE file = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  // The kernel takes the name as it is: "\\?\C:\x" is "\??\C:\x" there.
  const std::wstring target = L"\\??\\" + to.substr(4);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t));
  auto* information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  information->Flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
  information->RootDirectory = nullptr;
  information->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(information->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  const bool renamed =
      ::SetFileInformationByHandle(file, kFileRenameInfoEx, information, static_cast<DWORD>(buffer.size())) != 0;
  const DWORD code = renamed ? 0 : ::GetLastError();
  ::CloseHandle(file);
  return code;
}

// MoveFileExW refuses a read-only target: the attribute goes for the rename, and comes back when
// the rename fails. 0, or the Windows error.
DWORD move_over(const std::wstring& from, const std::wstring& to) {
  const DWORD attributes = ::GetFileAttributesW(to.c_str());
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                         (attributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (read_only) ::SetFileAttributesW(to.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  const DWORD code = ::GetLastError();
  if (read_only) ::SetFileAttributesW(to.c_str(), attributes);
  return code;
}

DWORD replace_once(const std::wstring& from, const std::wstring& to) {
  if (from.starts_with(L"\\\\?\\") && to.starts_with(L"\\\\?\\")) {
    const DWORD code = rename_with_posix_semantics(from, to);
    if (!rename_ex_unsupported(code)) return code;
  }
  return move_over(from, to);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (also with the superscript digits 1, 2 and 3, which
// Windows reads as digits here), CONIN$ and CONOUT$: Windows opens the device, whatever folder the
// name stands in.
bool is_device_name(std::string_view base) {
  for (const std::string_view device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (equal_ignoring_ascii_case(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3);
  if (!equal_ignoring_ascii_case(stem, "com") && !equal_ignoring_ascii_case(stem, "lpt")) return false;
  const std::string_view number = base.substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

}  // namespace

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ != kNone) ::CloseHandle(as_handle(handle_));
}

InputFile InputFile::open(const std::filesystem::path& path, std::error_code& error) {
  InputFile file;
  // Every sharing mode: a download may rename a new file over this one while it is being hashed,
  // and the game may have it open.
  const std::wstring name = extended_length_name(path);
  const HANDLE handle = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // Windows refuses to open a folder as a file with "access denied"; say what it is, as POSIX does.
    const DWORD attributes =
        code == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(name.c_str()) : INVALID_FILE_ATTRIBUTES;
    error = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? std::make_error_code(std::errc::is_a_directory)
                : windows_error(code);
    return file;
  }
  error.clear();
  file.handle_ = from_handle(handle);
  return file;
}

std::size_t InputFile::read(std::span<unsigned char> bytes, std::error_code& error) {
  DWORD count = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
  if (!::ReadFile(as_handle(handle_), bytes.data(), want, &count, nullptr)) {
    error = windows_error(::GetLastError());
    return 0;
  }
  error.clear();
  return count;
}

void InputFile::seek(std::uint64_t offset, std::error_code& error) {
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(as_handle(handle_), distance, nullptr, FILE_BEGIN)) {
    error = windows_error(::GetLastError());
  } else {
    error.clear();
  }
}

void InputFile::describe(std::uint64_t& size, FileIdentity& identity, std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(as_handle(handle_), &information)) {
    error = windows_error(::GetLastError());
    return;
  }
  error.clear();
  size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  identity = {information.dwVolumeSerialNumber,
              (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

FileStamp InputFile::stamp(std::error_code& error) const {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(as_handle(handle_), &information)) {
    error = windows_error(::GetLastError());
    return {};
  }
  error.clear();
  const auto written = (std::uint64_t{information.ftLastWriteTime.dwHighDateTime} << 32) |
                       information.ftLastWriteTime.dwLowDateTime;
  return {.identity = {information.dwVolumeSerialNumber,
                       (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow},
          .size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
          .modified = static_cast<std::int64_t>(written)};
}

OutputFile::~OutputFile() {
  if (handle_ != kNone) ::CloseHandle(as_handle(handle_));
}

OutputFile OutputFile::create_new(const std::filesystem::path& path, std::error_code& error) {
  OutputFile file;
  // No security attributes: the handle is not inheritable, so a game started meanwhile cannot
  // keep the half-written file open.
  const HANDLE handle = ::CreateFileW(extended_length_name(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = windows_error(::GetLastError());
    return file;
  }
  error.clear();
  file.handle_ = from_handle(handle);
  return file;
}

bool OutputFile::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), DWORD{1} << 30));
    DWORD written = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data(), want, &written, nullptr)) return false;
    bytes = bytes.subspan(written);
  }
  return true;
}

bool OutputFile::close() {
  const HANDLE handle = as_handle(handle_);
  handle_ = kNone;
  // On a network folder a write error may show only once the held-back data reaches the server:
  // flushing asks for that now. A local disk has told its errors (a full disk) at WriteFile, and
  // flushing there would make every file wait for the disk's own cache.
  const bool flushed = !is_remote(handle) || ::FlushFileBuffers(handle) != 0;
  return ::CloseHandle(handle) != 0 && flushed;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return replace_file(from, to, {});
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                             const std::function<void()>& on_busy) {
  // A rename within the folder: it replaces the target in one step, or fails and leaves it. A
  // target that another program holds for a moment is tried again for about a second; one held
  // open without FILE_SHARE_DELETE (a running game) stays busy and is left for the next update.
  const std::wstring source = extended_length_name(from);
  const std::wstring target = extended_length_name(to);
  constexpr auto kPatience = std::chrono::milliseconds(1000);
  auto pause = std::chrono::milliseconds(10);
  std::chrono::milliseconds waited{0};
  for (;;) {
    const DWORD code = replace_once(source, target);
    if (code == 0) return {};
    if (!is_busy(code) || waited + pause > kPatience) return windows_error(code);
    if (on_busy) on_busy();
    std::this_thread::sleep_for(pause);
    waited += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

std::error_code remove_file(const std::filesystem::path& path) {
  const std::wstring name = extended_length_name(path);
  if (::DeleteFileW(name.c_str())) return {};
  const DWORD code = ::GetLastError();
  // Windows does not delete a read-only file: a leftover made read-only (copied from a disc, or
  // marked by a program that guards what it downloads) would stay for ever.
  const DWORD attributes = code == ERROR_ACCESS_DENIED ? ::GetFileAttributesW(name.c_str()) : INVALID_FILE_ATTRIBUTES;
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return windows_error(code);
  }
  ::SetFileAttributesW(name.c_str(), (attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL);
  if (::DeleteFileW(name.c_str())) return {};
  const DWORD again = ::GetLastError();
  ::SetFileAttributesW(name.c_str(), attributes);
  return windows_error(again);
}

std::error_code make_folder(const std::filesystem::path& path, unsigned /*mode*/) {
  if (!::CreateDirectoryW(extended_length_name(path).c_str(), nullptr)) return windows_error(::GetLastError());
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(extended_length_name(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool can_hold_name(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') return false;
  constexpr std::string_view kNotInNames = "<>:\"/\\|?*";
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || kNotInNames.find(c) != std::string_view::npos) return false;
  }
  // A device name stays one with any extension, and with blanks before it ("nul .txt").
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return !is_device_name(base);
}

std::optional<std::filesystem::path::string_type> case_folded(const std::filesystem::path& path) {
  const std::wstring& name = path.native();
  if (name.empty()) return name;
  // The invariant locale's capital letters, one unit for one, as the file systems' own case
  // tables map them.
  const int size = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                                   nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0) return name;
  std::wstring folded(static_cast<std::size_t>(size), L'\0');
  ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()), folded.data(),
                  size, nullptr, nullptr, 0);
  return folded;
}

unsigned long process_number() { return ::GetCurrentProcessId(); }

bool process_is_running(unsigned long number) {
  if (number == 0 || number > 0xFFFFFFFFul) return false;
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(number));
  if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace duskmire::update::native
