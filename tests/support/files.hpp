// Temporary folders and small file helpers for tests on the real file system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmire::test_support {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating missing folders on the way.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// `size` bytes in which no chunker or compressor finds a pattern, the same for the same seed.
std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed);
// The CRC text of `bytes` as zlib computes it: an oracle independent of the launcher's own CRC.
std::string zlib_crc_text(std::string_view bytes);
// The POSIX permission bits (mode & 0777) of a file or folder; nothing on Windows, which has none.
std::optional<unsigned> permission_bits(const std::filesystem::path& path);
// The process's umask: what files and folders are created without.
unsigned creation_mask();

// Sets or removes a variable of this process's environment, as children and libraries see it.
void set_environment(const char* name, const char* value);
void unset_environment(const char* name);

// Every entry below `folder`, as paths relative to it in "/" form and UTF-8, sorted.
std::vector<std::string> list_tree(const std::filesystem::path& folder);

}  // namespace duskmire::test_support
