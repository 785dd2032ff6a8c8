#include "update/client_path.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "update/native_file.hpp"

namespace duskmire::update {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool names_a_drive(std::string_view name) {
  return name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view text) {
  try {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
  } catch (const std::system_error&) {
    return std::filesystem::path(text);
  }
}

std::optional<std::filesystem::path> client_file_path(const std::filesystem::path& folder,
                                                      std::string_view key) {
  auto relative = client_file_relative(key);
  if (!relative) return std::nullopt;
  // `relative` has no root and no drive, so appending cannot leave the folder.
  return folder / *relative;
}

std::optional<std::filesystem::path> client_file_relative(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) return std::nullopt;

  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = start;
    while (end < key.size() && !is_separator(key[end])) ++end;
    const std::string_view name = key.substr(start, end - start);
    // Any name, also one that a later ".." removes: on Windows ":" anywhere is passed over.
    if (!name.empty() && name != "." && name != ".." && !native::can_hold_name(name)) return std::nullopt;
    if (name == "..") {
      if (names.empty()) return std::nullopt;
      names.pop_back();
    } else if (!name.empty() && name != ".") {
      names.push_back(name);
    }
    start = end + 1;
  }
  if (names.empty() || is_launcher_name(names.back())) return std::nullopt;
  // Asked of the first name that is left, after empty, "." and ".." names are gone: "/C:x",
  // "./C:x" and "a/../C:\x" begin with a drive too, and on Windows joining a drive replaces the
  // folder.
  if (names_a_drive(names.front())) return std::nullopt;

  std::u8string relative;
  for (const std::string_view name : names) {
    if (!relative.empty()) relative += u8'/';
    relative.append(name.begin(), name.end());
  }
  // Keys are UTF-8: a char8_t path reads them as such on every system, where a char one would be
  // read in the Windows code page. A key that is not UTF-8 has no Windows name.
  try {
    return std::filesystem::path(relative).make_preferred();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

bool is_launcher_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".duskmire-";
  return name.size() >= kPrefix.size() &&
         std::equal(kPrefix.begin(), kPrefix.end(), name.begin(), [](char wanted, char given) {
           return wanted == (given >= 'A' && given <= 'Z' ? static_cast<char>(given - 'A' + 'a') : given);
         });
}

bool ClientFileNames::first_to_name(const std::filesystem::path& path) {
  auto folded = native::case_folded(path);
  return !folded || named_.insert(std::move(*folded)).second;
}

std::error_code make_folders(const std::filesystem::path& folder, unsigned mode) {
  // From the folder up to the first one that exists, and down again making each: the path's own
  // names are never split or joined anew, which on Windows would turn a network folder
  // ("\\server\share\x") into a rooted one ("\server") on the current drive. A folder that
  // exists costs one call.
  if (folder.empty()) return {};
  std::error_code error = native::make_folder(folder, mode);
  if (error == std::errc::no_such_file_or_directory) {
    const std::filesystem::path parent = folder.parent_path();
    if (parent.empty() || parent == folder) return error;
    if (const std::error_code parent_error = make_folders(parent, mode)) return parent_error;
    error = native::make_folder(folder, mode);
  }
  if (error == std::errc::file_exists && native::is_folder(folder)) error.clear();
  return error;
}

}  // namespace duskmire::update
