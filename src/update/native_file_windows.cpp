#include <windows.h>

#include <string>

#include "update/native_file.hpp"
#include "update/windows_path.hpp"

namespace duskmire::update::native {

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t from_handle(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? std::intptr_t{-1} : reinterpret_cast<std::intptr_t>(handle);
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
  return ::CloseHandle(handle) != 0;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A rename within the folder: it replaces the target in one step, or fails and leaves it. It
  // fails with a sharing error while another program holds the target open without
  // FILE_SHARE_DELETE.
  if (!::MoveFileExW(extended_length_name(from).c_str(), extended_length_name(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
    return windows_error(::GetLastError());
  }
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (!::DeleteFileW(extended_length_name(path).c_str())) return windows_error(::GetLastError());
  return {};
}

std::error_code make_folder(const std::filesystem::path& path, unsigned /*mode*/) {
  if (!::CreateDirectoryW(extended_length_name(path).c_str(), nullptr)) return windows_error(::GetLastError());
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(extended_length_name(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
