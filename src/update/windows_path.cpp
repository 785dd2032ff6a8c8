/*
 * Builds the names under which Windows accepts long paths, measures their roots, and translates
 * Windows error codes. extended_length_name lets full_path_name resolve the path and then only
 * picks the prefix that fits the result; when resolving fails, the path goes on unchanged.
 */
#include "update/windows_path.hpp"

#include <algorithm>

namespace duskmire::update {

std::wstring full_path_name(const std::wstring& path) {
  std::wstring full(path.size() + MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    // On success the length leaves out the NUL, so only a value below the buffer's size means the
    // name fitted. The loop asks again because the current folder may change between two calls.
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);  // the size it needs, the terminating NUL included
  }
}

std::wstring extended_length_name(const std::filesystem::path& path) {
  const std::wstring& given = path.native();
  // Taken literally by the system: no "." or ".." names, no "/" separators.
  if (given.starts_with(L"\\\\?\\")) return given;
  const std::wstring full = given.empty() ? std::wstring() : full_path_name(given);
  if (full.empty()) return given;  // leave it to the system
  // Tested before the share form: a device name such as "\\.\nul" also starts with two backslashes
  // and would be taken for a server.
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  // "\\server\share\x" gives up its first two backslashes and becomes "\\?\UNC\server\share\x".
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  return full;
}

std::size_t extended_root_length(const std::wstring& name) {
  constexpr std::wstring_view kDrive = L"\\\\?\\";
  constexpr std::wstring_view kShare = L"\\\\?\\UNC\\";
  if (name.starts_with(kShare)) {
    // The server's name and the share's.
    const std::size_t server_end = name.find(L'\\', kShare.size());
    if (server_end == std::wstring::npos) return 0;
    const std::size_t share_end = name.find(L'\\', server_end + 1);
    return share_end == std::wstring::npos ? name.size() : share_end + 1;
  }
  if (name.starts_with(kDrive) && name.size() >= kDrive.size() + 2 && name[kDrive.size() + 1] == L':') {
    // "\\?\C:\x" gives 7, the backslash after the colon included; "\\?\C:" has only 6 characters,
    // which the minimum respects.
    return std::min(name.size(), kDrive.size() + 3);
  }
  return 0;
}

std::error_code windows_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

}  // namespace duskmire::update
