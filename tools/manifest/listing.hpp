// Which files of a client folder a manifest lists: every regular file below it, but for those the
// operator excludes (--exclude), those the tool itself writes or reads (its output, the previous
// manifest, the folder of chunk indexes), and never while a secret signing key lies anywhere in the folder,
// where the download server would serve it to everyone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmire::manifest_tool {

// --exclude PATTERN. "*" stands for any run of characters within one name, "?" for one
// character; every other character stands for itself. A pattern without "/" is matched against
// each name on a file's path below the folder (".git" leaves out every .git folder and all below
// it, "*.bak" every name ending in .bak); a pattern with "/" against the path from the folder's
// top, whole names at a time ("tools/private" leaves out that folder, "logs/*.txt" those files).
bool excluded_by(std::string_view pattern, std::string_view relative_path);

struct ListedFile {
  std::string key;  // the path below the folder, "/" between names, in UTF-8
  std::filesystem::path path;
  std::uint64_t size = 0;  // as the walk saw it: for batching and progress only
};

struct Listing {
  std::vector<ListedFile> files;  // in key order
  std::string problem;            // why no manifest may be made of the folder; empty when one may
  // Files whose names a launcher keeps for its own temporaries (update::is_launcher_name), which
  // no launcher would fetch: a launcher's leftovers in a folder copied from a player's.
  std::vector<std::string> passed_over;
};

// The files to list, in key order. `not_listed`: paths the tool writes or reads itself, left out
// wherever they lie; `folders_not_listed`: folders it writes, whose files are left out wherever
// the walk meets them (below the folder or through a link to them).
Listing list_folder(const std::filesystem::path& folder, const std::vector<std::string>& excludes,
                    const std::vector<std::filesystem::path>& not_listed,
                    const std::vector<std::filesystem::path>& folders_not_listed = {});

}  // namespace duskmire::manifest_tool
