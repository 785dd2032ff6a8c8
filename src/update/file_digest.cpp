#include "update/file_digest.hpp"

#include <memory>
#include <new>
#include <span>

#include "update/file_hash.hpp"
#include "update/sha256.hpp"

namespace duskmire::update {

namespace {

// As the CRC check's pieces: small enough to stay in the core's cache between the kernel's copy
// and the hashes, large enough that system calls are a small share.
constexpr std::size_t kReadSize = std::size_t{256} << 10;

struct Free {
  void operator()(unsigned char* bytes) const { ::operator delete[](bytes, std::align_val_t{4096}); }
};

}  // namespace

FileDigest digest_file(native::InputFile& file, WithCrc crc, std::error_code& error, const std::stop_token& stop) {
  const std::unique_ptr<unsigned char[], Free> buffer(
      static_cast<unsigned char*>(::operator new[](kReadSize, std::align_val_t{4096})));
  Sha256 sha256;
  std::uint32_t crc32 = 0;
  std::uint64_t size = 0;
  for (;;) {
    if (stop.stop_requested()) {
      error = std::make_error_code(std::errc::operation_canceled);
      return {};
    }
    const std::size_t got = file.read({buffer.get(), kReadSize}, error);
    if (error) return {};
    if (got == 0) break;
    const std::span<const unsigned char> piece(buffer.get(), got);
    sha256.update(piece);
    if (crc == WithCrc::yes) crc32 = crc32_update(crc32, piece);
    size += got;
  }
  return {.size = size, .sha256 = sha256.text(), .crc = crc == WithCrc::yes ? crc_text(crc32) : std::string()};
}

FileDigest digest_file(const std::filesystem::path& path, WithCrc crc, std::error_code& error) {
  native::InputFile file = native::InputFile::open(path, error);
  if (error) return {};
  return digest_file(file, crc, error);
}

}  // namespace duskmire::update
