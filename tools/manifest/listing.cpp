#include "manifest/listing.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "update/client_path.hpp"
#include "update/manifest_signature.hpp"
#include "update/native_file.hpp"

namespace duskmire::manifest_tool {

namespace fs = std::filesystem;

namespace {

// A secret key file is one line of base64: a file larger than this is no key.
constexpr std::uintmax_t kLargestKeyFile = 1024;

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// One name against one piece of a pattern, "*" and "?" within the name.
bool name_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string_view> names_of(std::string_view path) {
  std::vector<std::string_view> names;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

bool is_secret_key_file(const fs::path& path, std::uintmax_t size) {
  if (size > kLargestKeyFile) return false;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return update::ManifestSecretKey::parse(text.str()).has_value();
}

// Whether two paths name one file: the same file once both exist, the same absolute path before.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error) && !error;
}

}  // namespace

bool excluded_by(std::string_view pattern, std::string_view relative_path) {
  while (pattern.starts_with('/')) pattern.remove_prefix(1);
  while (pattern.ends_with('/')) pattern.remove_suffix(1);
  if (pattern.empty()) return false;
  const auto names = names_of(relative_path);
  if (pattern.find('/') == std::string_view::npos) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view name) { return name_matches(pattern, name); });
  }
  const auto pieces = names_of(pattern);
  if (pieces.size() > names.size()) return false;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!name_matches(pieces[i], names[i])) return false;
  }
  return true;
}

Listing list_folder(const fs::path& folder, const std::vector<std::string>& excludes,
                    const std::vector<fs::path>& not_listed, const std::vector<fs::path>& folders_not_listed) {
  Listing listing;
  // Where each of those folders really is, and whether each folder the walk meets lies in one of
  // them (asked once per folder: the walk gives a folder's files one after another).
  std::vector<fs::path> own_folders;
  for (const fs::path& own : folders_not_listed) {
    std::error_code error;
    own_folders.push_back(fs::weakly_canonical(fs::absolute(own, error), error));
  }
  fs::path last_parent;
  bool last_parent_is_own = false;
  const auto in_own_folder = [&](const fs::path& path) {
    if (own_folders.empty()) return false;
    if (path.parent_path() == last_parent) return last_parent_is_own;
    last_parent = path.parent_path();
    std::error_code error;
    const fs::path real = fs::weakly_canonical(fs::absolute(last_parent, error), error);
    last_parent_is_own = !error && std::any_of(own_folders.begin(), own_folders.end(), [&](const fs::path& own) {
      const fs::path relative = real.lexically_relative(own);
      return !relative.empty() && *relative.begin() != "..";
    });
    return last_parent_is_own;
  };
  // Regular files only, and through folder links only where the one running the tool made them:
  // the launcher's own walk, which on Windows treats junctions alike, where std::filesystem's
  // sees neither links nor junctions there.
  const std::error_code error =
      update::native::walk_files(folder, false, [&](const fs::path& path, std::string_view) {
        if (!listing.problem.empty()) return;
        const std::u8string relative = path.lexically_relative(folder).generic_u8string();
        std::string key(relative.begin(), relative.end());
        std::error_code size_error;
        const std::uintmax_t size = fs::file_size(path, size_error);
        // Excluded or not: a key in the folder may be served all the same.
        if (!size_error && is_secret_key_file(path, size)) {
          listing.problem = "a secret signing key lies in the folder, where the download server would serve it to "
                            "everyone: " + utf8_of(path) + " (keep the key out of the client folder)";
          return;
        }
        if (std::any_of(excludes.begin(), excludes.end(), [&](const std::string& pattern) { return excluded_by(pattern, key); })) {
          return;
        }
        // Only a file of one of those names can be one of them: the others are not looked up.
        if (std::any_of(not_listed.begin(), not_listed.end(), [&](const fs::path& own) {
              return own.filename() == path.filename() && same_file(path, own);
            })) {
          return;
        }
        if (in_own_folder(path)) return;
        if (update::is_launcher_name(utf8_of(path.filename()))) {
          listing.passed_over.push_back(std::move(key));
          return;
        }
        listing.files.push_back({std::move(key), path, size_error ? 0 : size});
      });
  if (error && listing.problem.empty()) listing.problem = "cannot read " + utf8_of(folder) + ": " + error.message();
  std::sort(listing.files.begin(), listing.files.end(),
            [](const ListedFile& a, const ListedFile& b) { return a.key < b.key; });
  return listing;
}

}  // namespace duskmire::manifest_tool
