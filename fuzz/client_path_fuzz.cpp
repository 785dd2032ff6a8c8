// Manifest keys come from the network and name files the launcher writes. Whatever a key holds,
// an accepted key's path lies lexically inside the client folder, below it and never the folder
// itself; and a key made only of plain names, with or without separators before them, is never
// turned away.
#include <filesystem>

#include "invariant.hpp"
#include "update/client_path.hpp"

namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "X:" at the start of a name makes it a drive on Windows, where joining it would leave the folder.
bool names_a_drive(std::string_view name) {
  return name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':';
}

// Names such as "a", "b c.txt", "...": no separator, no NUL, not "." or "..".
bool only_plain_names(std::string_view key) {
  if (key.empty() || is_separator(key.front()) || is_separator(key.back())) return false;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= key.size(); ++at) {
    if (at < key.size() && !is_separator(key[at])) {
      if (key[at] == '\0') return false;
      continue;
    }
    const std::string_view name = key.substr(start, at - start);
    if (name.empty() || name == "." || name == ".." || (start == 0 && names_a_drive(name))) return false;
    start = at + 1;
  }
  return true;
}

void check_inside(const fs::path& folder, std::string_view key) {
  const auto path = duskmire::update::client_file_path(folder, key);
  if (key.find('\0') != std::string_view::npos) FUZZ_EXPECT(!path);
  // Separators at the start are empty names: the key joins as it would without them.
  std::string_view unrooted = key;
  while (!unrooted.empty() && is_separator(unrooted.front())) unrooted.remove_prefix(1);
  if (unrooted.size() != key.size()) FUZZ_EXPECT(path == duskmire::update::client_file_path(folder, unrooted));
  if (only_plain_names(unrooted)) FUZZ_EXPECT(path.has_value());
  if (!path) return;

  const std::string text = path->native();
  FUZZ_EXPECT(text.find('\0') == std::string::npos);
  FUZZ_EXPECT(text.find('\\') == std::string::npos);
  const fs::path normal = path->lexically_normal();
  FUZZ_EXPECT(normal == *path);
  const fs::path relative = path->lexically_relative(folder);
  FUZZ_EXPECT(!relative.empty() && !relative.has_root_path());
  FUZZ_EXPECT(folder / relative == *path);
  bool first = true;
  for (const auto& name : relative) {
    FUZZ_EXPECT(name != "." && name != ".." && !name.empty());
    FUZZ_EXPECT(!(first && names_a_drive(name.native())));
    first = false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view key = duskmire::fuzz::as_text(data, size);
  check_inside("/games/client_files", key);
  check_inside("client_files", key);
  return 0;
}
