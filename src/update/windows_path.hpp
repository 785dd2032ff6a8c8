// Windows names for the service's paths, and Windows errors as portable error codes.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace duskmire::update {

// The absolute, normalised form of `path` with the "\\?\" (or "\\?\UNC\") prefix, under which
// the file functions take names longer than MAX_PATH (260) characters on every Windows, whatever
// the system's long-path setting.
std::wstring extended_length_name(const std::filesystem::path& path);

// The error a Windows function reported, as a std::errc value where one means the same (a missing
// file or folder, an existing name, no access, a full disk), so that callers ask the same
// questions as on POSIX; otherwise the Windows code itself.
std::error_code windows_error(DWORD code);

}  // namespace duskmire::update
