// Where a manifest key lives inside the client folder, and creating folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace duskmire::update {

// The client folder joined with a manifest key, or nothing when the key must not be touched.
//
// Keys come from the network, so they are joined as text and never with path's "/" (which lets
// an absolute right side replace the base). "/" and "\" both separate names; "." names are
// dropped and ".." names applied. Passed over: a ".." that would climb above the folder, a key
// that names the folder itself, an absolute key ("/x", "\x", "\\host\share"), a drive-letter
// form ("C:x", "C:\x", also "./C:x" where it shows only once "." and ".." are applied) and a key
// holding a NUL byte.
std::optional<std::filesystem::path> client_file_path(const std::filesystem::path& folder,
                                                      std::string_view key);

// Creates `folder` and every missing parent with `mode`. The error, if any, is the last step's.
std::error_code make_folders(const std::filesystem::path& folder, mode_t mode = 0755);

}  // namespace duskmire::update
