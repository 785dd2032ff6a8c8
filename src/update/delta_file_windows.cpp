#include <windows.h>

#include <algorithm>

#include "update/delta_file.hpp"
#include "update/windows_path.hpp"

namespace duskmire::update::delta {

namespace {

HANDLE native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::error_code last_error() { return windows_error(GetLastError()); }

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED overlapped{};
  overlapped.Offset = static_cast<DWORD>(offset & 0xffffffff);
  overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return overlapped;
}

// One call reads or writes at most this much: DWORD counts, and smaller calls are no slower.
constexpr std::size_t kMostPerCall = std::size_t{1} << 30;

}  // namespace

AssemblyFile& AssemblyFile::operator=(AssemblyFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) CloseHandle(native(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

AssemblyFile::~AssemblyFile() {
  if (handle_ != kNone) CloseHandle(native(handle_));
}

AssemblyFile AssemblyFile::open(const std::filesystem::path& path, std::error_code& error) {
  AssemblyFile file;
  // Others may read it meanwhile and the caller may rename or delete it; nobody else writes it.
  const HANDLE handle = CreateFileW(extended_length_name(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = last_error();
    return file;
  }
  error.clear();
  file.handle_ = reinterpret_cast<std::intptr_t>(handle);
  return file;
}

std::uint64_t AssemblyFile::size(std::error_code& error) const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(native(handle_), &size)) {
    error = last_error();
    return 0;
  }
  error.clear();
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t AssemblyFile::read_at(std::uint64_t offset, std::span<unsigned char> bytes, std::error_code& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED overlapped = at(offset + done);
    DWORD count = 0;
    const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMostPerCall));
    if (!ReadFile(native(handle_), bytes.data() + done, want, &count, &overlapped)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      error = last_error();
      return done;
    }
    if (count == 0) break;
    done += count;
  }
  error.clear();
  return done;
}

std::error_code AssemblyFile::write_at(std::uint64_t offset, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    OVERLAPPED overlapped = at(offset);
    DWORD written = 0;
    const DWORD want = static_cast<DWORD>(std::min(bytes.size(), kMostPerCall));
    if (!WriteFile(native(handle_), bytes.data(), want, &written, &overlapped)) return last_error();
    bytes = bytes.subspan(written);
    offset += written;
  }
  return {};
}

std::error_code AssemblyFile::truncate(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(native(handle_), FileEndOfFileInfo, &end, sizeof end)) return last_error();
  return {};
}

std::error_code AssemblyFile::close() {
  const HANDLE handle = native(handle_);
  handle_ = kNone;
  if (!CloseHandle(handle)) return last_error();
  return {};
}

}  // namespace duskmire::update::delta
