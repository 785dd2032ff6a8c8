#include "update/download.hpp"

#include <algorithm>
#include <atomic>

#include "update/native_file.hpp"

namespace duskmire::update {

namespace {

// A name in the target's folder that no other download, in this process or another, uses at the
// same time. It does not grow with the target's name, which may already be as long as the file
// system allows. Leftovers (only a killed process leaves one) are never listed in a manifest.
std::filesystem::path temporary_name(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  return target.parent_path() / (".duskmire-" + std::to_string(native::process_number()) + "-" +
                                 std::to_string(++counter) + ".part");
}

// Creates the temporary file; not open when the folder does not allow it.
native::OutputFile create_temporary(const std::filesystem::path& target, std::filesystem::path& created) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    created = temporary_name(target);
    std::error_code error;
    native::OutputFile file = native::OutputFile::create_new(created, error);
    if (file.is_open() || error != std::errc::file_exists) return file;
  }
  return {};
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
  native::OutputFile file = create_temporary(target, temporary);
  if (!file.is_open()) return FetchResult::not_writable;

  // Large pieces: a client file goes to disk in as few reads and writes as the connection allows.
  const auto outcome = http.get(
      address,
      [&file](std::string_view piece) {
        return file.write_all({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
      },
      net::HttpClient::Pieces::large);
  const bool closed = file.close();  // a delayed write error shows up here
  if (!outcome.ok() || !closed) {
    native::remove_file(temporary);
    return FetchResult::failed;
  }
  // On Windows this fails while the game holds the target open without allowing deletion; the
  // old file then stays, and the next check lists it again.
  if (native::replace_file(temporary, target)) {
    native::remove_file(temporary);
    return FetchResult::not_writable;
  }
  return FetchResult::replaced;
}

}  // namespace duskmire::update
