#include "update/file_hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <isa-l/crc.h>

namespace duskmire::update {

namespace {

// Large reads keep the system call count low and let ISA-L's folding kernels run at full width.
constexpr std::size_t kReadSize = std::size_t{1} << 20;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);  // nothing was written: an error in closing changes nothing
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes) {
  // ISA-L inverts on entry and exit itself, so results chain like zlib's crc32().
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

std::string crc_text(std::uint32_t crc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int digit = 7; digit >= 0; --digit) {
    text[static_cast<std::size_t>(digit)] = kHex[crc & 0xF];
    crc >>= 4;
  }
  return text;
}

std::string getFileHash(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    error.assign(errno, std::system_category());
    return {};
  }
  const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(kReadSize);
  std::uint32_t crc = 0;
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.get(), kReadSize);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      error.assign(errno, std::system_category());
      return {};
    }
    crc = crc32_update(crc, {buffer.get(), static_cast<std::size_t>(count)});
  }
  return crc_text(crc);
}

}  // namespace duskmire::update
