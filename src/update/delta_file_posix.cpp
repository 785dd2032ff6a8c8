#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "update/delta_file.hpp"

namespace duskmire::update::delta {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

AssemblyFile& AssemblyFile::operator=(AssemblyFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(descriptor(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

AssemblyFile::~AssemblyFile() {
  if (handle_ != kNone) ::close(descriptor(handle_));
}

AssemblyFile AssemblyFile::open(const std::filesystem::path& path, std::error_code& error) {
  AssemblyFile file;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = last_error();
    return file;
  }
  error.clear();
  file.handle_ = fd;
  return file;
}

std::uint64_t AssemblyFile::size(std::error_code& error) const {
  struct stat status {};
  if (::fstat(descriptor(handle_), &status) != 0) {
    error = last_error();
    return 0;
  }
  error.clear();
  return static_cast<std::uint64_t>(status.st_size);
}

std::size_t AssemblyFile::read_at(std::uint64_t offset, std::span<unsigned char> bytes, std::error_code& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = ::pread(descriptor(handle_), bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
    if (count < 0) {
      if (errno == EINTR) continue;
      error = last_error();
      return done;
    }
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  error.clear();
  return done;
}

std::error_code AssemblyFile::write_at(std::uint64_t offset, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(descriptor(handle_), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

std::error_code AssemblyFile::truncate(std::uint64_t size) {
  if (::ftruncate(descriptor(handle_), static_cast<off_t>(size)) != 0) return last_error();
  return {};
}

std::error_code AssemblyFile::close() {
  const int fd = descriptor(handle_);
  handle_ = kNone;
  if (::close(fd) != 0) return last_error();
  return {};
}

}  // namespace duskmire::update::delta
