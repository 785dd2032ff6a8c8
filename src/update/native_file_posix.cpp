#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include "update/native_file.hpp"

namespace duskmire::update::native {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// New files get 0666 so the user's umask decides, as for any file a program creates.
// Returns -1 (both classes' empty handle) with the error set when the file cannot be opened.
std::intptr_t open_descriptor(const std::filesystem::path& path, int flags, std::error_code& error) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = last_error();
    return -1;
  }
  error.clear();
  return fd;
}

}  // namespace

bool is_busy(const std::error_code& /*error*/) { return false; }

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != kNone) ::close(descriptor(handle_));
    handle_ = other.handle_;
    other.handle_ = kNone;
  }
  return *this;
}

InputFile::~InputFile() {
  if (handle_ != kNone) ::close(descriptor(handle_));  // nothing was written: closing cannot fail us
}

InputFile InputFile::open(const std::filesystem::path& path, std::error_code& error) {
  static_assert(kNone == -1);
  InputFile file;
  file.handle_ = open_descriptor(path, O_RDONLY, error);
  return file;
}

std::size_t InputFile::read(std::span<unsigned char> bytes, std::error_code& error) {
  for (;;) {
    const ssize_t count = ::read(descriptor(handle_), bytes.data(), bytes.size());
    if (count >= 0) {
      error.clear();
      return static_cast<std::size_t>(count);
    }
    if (errno != EINTR) {
      error = last_error();
      return 0;
    }
  }
}

void InputFile::seek(std::uint64_t offset, std::error_code& error) {
  if (::lseek(descriptor(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    error = last_error();
  } else {
    error.clear();
  }
}

void InputFile::describe(std::uint64_t& size, FileIdentity& identity, std::error_code& error) const {
  struct stat status {};
  if (::fstat(descriptor(handle_), &status) != 0) {
    error = last_error();
    return;
  }
  error.clear();
  size = static_cast<std::uint64_t>(status.st_size);
  identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

FileStamp InputFile::stamp(std::error_code& error) const {
  struct stat status {};
  if (::fstat(descriptor(handle_), &status) != 0) {
    error = last_error();
    return {};
  }
  error.clear();
  return {.identity = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)},
          .size = static_cast<std::uint64_t>(status.st_size),
          .modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

OutputFile::~OutputFile() {
  if (handle_ != kNone) ::close(descriptor(handle_));
}

OutputFile OutputFile::create_new(const std::filesystem::path& path, std::error_code& error) {
  static_assert(kNone == -1);
  OutputFile file;
  file.handle_ = open_descriptor(path, O_WRONLY | O_CREAT | O_EXCL, error);
  return file;
}

bool OutputFile::write_all(std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

bool OutputFile::close() {
  const int fd = descriptor(handle_);
  handle_ = kNone;
  return ::close(fd) == 0;
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat old_status {};
  if (::stat(to.c_str(), &old_status) == 0 && S_ISREG(old_status.st_mode)) {
    ::chmod(from.c_str(), old_status.st_mode & 07777);  // a failure leaves the new file's own bits
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code make_folder(const std::filesystem::path& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool can_hold_name(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::filesystem::path::string_type> case_folded(const std::filesystem::path&) { return std::nullopt; }

unsigned long process_number() { return static_cast<unsigned long>(::getpid()); }

bool process_is_running(unsigned long number) {
  // 0 and numbers beyond pid_t would name a process group or wrap: no single process has them.
  if (number == 0 || number > static_cast<unsigned long>(std::numeric_limits<pid_t>::max())) return false;
  // Signal 0 sends nothing; it only asks whether the process exists.
  return ::kill(static_cast<pid_t>(number), 0) == 0 || errno == EPERM;
}

}  // namespace duskmire::update::native
