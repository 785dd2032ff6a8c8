#include "update/windows_path.hpp"

namespace duskmire::update {

std::wstring extended_length_name(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) absolute = path;
  // "\\?\" names are taken literally: no "." or ".." names, no "/" separators.
  std::wstring name = absolute.lexically_normal().make_preferred().native();
  if (name.starts_with(L"\\\\?\\")) return name;
  if (name.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + name.substr(2);
  if (name.size() >= 3 && name[1] == L':' && name[2] == L'\\') return L"\\\\?\\" + name;
  return name;  // not absolute after all: leave it to the system
}

std::error_code windows_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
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
