// Windows names for the service's paths, and Windows errors as portable error codes.
#pragma once

#include <windows.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace duskmire::update {

// The full name of `path` with the "\\?\" (or "\\?\UNC\") prefix, under which the file functions
// take names longer than MAX_PATH (260) characters on every Windows, whatever the system's
// long-path setting. The full name is the system's own (GetFullPathNameW): mingw's std::filesystem
// does not read "\\server\share" as a root, so its absolute and normalised forms of a path in a
// network folder lose a separator and name a folder on the current drive instead.
std::wstring extended_length_name(const std::filesystem::path& path);

// GetFullPathNameW's reading of `path`: joined with the current folder (a network folder too),
// "/" turned into "\", "." and ".." names applied. Empty when it fails.
std::wstring full_path_name(const std::wstring& path);

// How much of an extended-length name is its root, which no one creates: "\\?\C:\" or
// "\\?\UNC\server\share\". 0 for any other form.
std::size_t extended_root_length(const std::wstring& name);

// The error a Windows function reported, as a std::errc value where one means the same (a missing
// file or folder, an existing name, no access, a full disk), so that callers ask the same
// questions as on POSIX; otherwise the Windows code itself.
std::error_code windows_error(DWORD code);

}  // namespace duskmire::update
