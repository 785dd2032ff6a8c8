#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

namespace duskmire::update {

namespace {

// A name in the target's folder that no other download, in this process or another, uses at the
// same time. It does not grow with the target's name, which may already be as long as the file
// system allows. Leftovers (only a killed process leaves one) are never listed in a manifest.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  return target.parent_path() /
         (".duskmire-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".part");
}

// Creates the temporary file; -1 when the folder does not allow it.
int create_temporary(const std::filesystem::path& target, std::filesystem::path& created) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    created = temporary_name(target);
    const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::string download_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string file_address(std::string_view base, std::string_view key) {
  std::string address(base);
  address += '/';
  address += key;
  std::replace(address.begin() + static_cast<std::ptrdiff_t>(base.size()), address.end(), '\\', '/');
  return address;
}

FetchResult fetch_file(net::HttpClient& http, const std::string& address,
                       const std::filesystem::path& target) {
  // Made before the request: a target that cannot be written is not worth a download.
  std::filesystem::path temporary;
  const int fd = create_temporary(target, temporary);
  if (fd < 0) return FetchResult::not_writable;

  // Large pieces: a client file goes to disk in as few reads and writes as the connection allows.
  const auto outcome = http.get(
      address, [fd](std::string_view piece) { return write_all(fd, piece); }, net::HttpClient::Pieces::large);
  const bool closed = ::close(fd) == 0;  // a delayed write error shows up here
  if (!outcome.ok() || !closed) {
    std::remove(temporary.c_str());
    return FetchResult::failed;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    return FetchResult::not_writable;
  }
  return FetchResult::replaced;
}

}  // namespace duskmire::update
