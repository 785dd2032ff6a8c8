#include "support/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace duskmire::test_support {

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
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    const std::u8string entry = it->path().lexically_relative(folder).generic_u8string();  // UTF-8 on Windows too
    entries.emplace_back(entry.begin(), entry.end());
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace duskmire::test_support
