#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "manifest/console.hpp"

namespace duskmire::manifest_tool {

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv + 1, argv + argc}; }

void use_binary_standard_output() {}  // POSIX streams never translate

std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL: never write through a link someone put there, nor over an existing key.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  // The umask can only take bits away; this makes sure no group or other bit remains.
  std::error_code error;
  if (::fchmod(fd, 0600) != 0) error = {errno, std::generic_category()};
  while (!error && !content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      error = {errno, std::generic_category()};
    } else {
      content.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (!error && ::fsync(fd) != 0) error = {errno, std::generic_category()};
  if (::close(fd) != 0 && !error) error = {errno, std::generic_category()};
  if (error) ::unlink(path.c_str());
  return error;
}

}  // namespace duskmire::manifest_tool
