// Where a manifest key lives inside the client folder, and creating folders.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace duskmire::update {

// A path from UTF-8 text, as the page and the network send it, read as UTF-8 on every system: a
// char path is read in the Windows code page there. Text that is not UTF-8 is taken as it is.
std::filesystem::path path_from_utf8(std::string_view text);

// The client folder joined with a manifest key, or nothing when the key must not be touched.
//
// Keys come from the network, so they are joined as text and never with path's "/" (which lets
// an absolute right side replace the base). "/" and "\" both separate names; empty and "." names
// are dropped and ".." names applied, so separators at the start of a key lead nowhere: "/a.txt"
// and "\\srv\x" land at folder/a.txt and folder/srv/x, as the portal means them. Passed over: a
// ".." that would climb above the folder, a key that names the folder itself, a drive-letter form
// ("C:x", "C:\x", also "./C:x" or "/C:x" where it shows only once the other names are applied),
// a key holding a NUL byte, a key with a name the system cannot hold (native::can_hold_name:
// on Windows ":" anywhere, <>"|?*, control characters, a trailing "." or blank, device names),
// and a key whose file name is one of the launcher's own (is_launcher_name).
std::optional<std::filesystem::path> client_file_path(const std::filesystem::path& folder,
                                                      std::string_view key);

// Whether a file name lies in the namespace the launcher keeps for the files it leaves beside the
// client files (temporaries.hpp): it begins with ".duskmire-", in any letter case, since Windows
// names ignore it. A manifest file of such a name would be taken for a temporary and cleaned away,
// and fetched again at every update.
bool is_launcher_name(std::string_view name);

// The same place as a path relative to the client folder (names only, the platform's separator
// between them), as native::ClientFolder takes it; nothing for the same keys.
std::optional<std::filesystem::path> client_file_relative(std::string_view key);

// Keeps two keys from naming one file. On Windows, whose file systems ignore letter case,
// "Data/A.txt" and "data/a.txt" are one file: only the first of them, in the order the paths are
// offered, counts; a later one is passed over like a key that cannot be placed. On POSIX every
// path counts.
class ClientFileNames {
 public:
  // True for the first path that names its file, false for every later one.
  bool first_to_name(const std::filesystem::path& path);

 private:
  std::set<std::filesystem::path::string_type> named_;
};

// Creates `folder` and every missing parent with `mode` (POSIX permission bits; Windows folders
// take their parent's security). The error, if any, is the last step's.
std::error_code make_folders(const std::filesystem::path& folder, unsigned mode = 0755);

}  // namespace duskmire::update
