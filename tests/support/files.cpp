#include "support/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace duskmire::test_support {

namespace {

#ifdef _WIN32
// mingw's std::filesystem lists and removes folders only up to MAX_PATH (260) characters, even
// under "\\?\" names, and tests make deeper ones: these walks go through FindFirstFileW.
struct Entry {
  std::wstring relative;  // with "/" between names
  std::wstring name;      // the "\\?\" name
  bool folder = false;
};

// Every entry below `folder`, each folder before what it holds.
void walk(const std::wstring& folder, const std::wstring& relative, std::vector<Entry>& entries) {
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    Entry entry{relative.empty() ? name : relative + L"/" + name, folder + L"\\" + name,
                (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0};
    entries.push_back(entry);
    if (entry.folder) walk(entry.name, entry.relative, entries);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

std::vector<Entry> walk(const std::filesystem::path& folder) {
  std::vector<Entry> entries;
  walk(L"\\\\?\\" + std::filesystem::absolute(folder).lexically_normal().make_preferred().native(), L"", entries);
  return entries;
}
#endif

}  // namespace

TempDir::TempDir() {
  // create_directory makes a folder only where none was: a name taken by another test is tried
  // again with other digits.
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08x%08x", random(), random());
    const auto candidate = base / (std::string("duskmire-test-") + digits);
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, error);
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
#ifdef _WIN32
  // Last entries first: what a folder holds goes before the folder.
  const std::vector<Entry> entries = walk(path_);
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    ::SetFileAttributesW(entry->name.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (entry->folder) {
      ::RemoveDirectoryW(entry->name.c_str());
    } else {
      ::DeleteFileW(entry->name.c_str());
    }
  }
#endif
  std::error_code ignored;
  // Tests may take permissions away; give them back so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<unsigned char> bytes(size);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

std::string zlib_crc_text(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  char text[9];
  std::snprintf(text, sizeof text, "%08lx", crc);
  return text;
}

std::optional<unsigned> permission_bits(const std::filesystem::path& path) {
#ifdef _WIN32
  static_cast<void>(path);
  return std::nullopt;
#else
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw std::runtime_error("cannot stat " + path.string());
  return static_cast<unsigned>(status.st_mode & 0777);
#endif
}

unsigned creation_mask() {
#ifdef _WIN32
  return 0;
#else
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
#endif
}

void set_environment(const char* name, const char* value) {
#ifdef _WIN32
  ::_putenv_s(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

void unset_environment(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");  // an empty value removes the variable
#else
  ::unsetenv(name);
#endif
}

std::vector<std::string> list_tree(const std::filesystem::path& folder) {
  std::vector<std::string> entries;
#ifdef _WIN32
  for (const Entry& entry : walk(folder)) {
    const std::u8string name = std::filesystem::path(entry.relative).u8string();  // UTF-8, "/" kept
    entries.emplace_back(name.begin(), name.end());
  }
#else
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    const std::u8string entry = it->path().lexically_relative(folder).generic_u8string();
    entries.emplace_back(entry.begin(), entry.end());
  }
#endif
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace duskmire::test_support
