// What a signed manifest says of a file, computed from one read of it: its size, its SHA-256
// and, when asked, its CRC-32. A file read twice (once per hash) could change between the reads
// and give values of two different files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>

#include "update/file_hash.hpp"
#include "update/native_file.hpp"
#include "update/sha256.hpp"

namespace duskmire::update {

// The CRC-32 and, when asked for, the SHA-256 of a new file, taken in order as it is written,
// so that checking it costs no second read.
struct FileHashes {
  explicit FileHashes(bool with_sha) : sha(with_sha ? std::make_optional<Sha256>() : std::nullopt) {}
  void take(std::span<const unsigned char> bytes) {
    crc = crc32_update(crc, bytes);
    if (sha) sha->update(bytes);
  }
  std::uint32_t crc = 0;
  std::optional<Sha256> sha;
};

struct FileDigest {
  std::uint64_t size = 0;  // the bytes read
  std::string sha256;      // 64 lowercase hexadecimal digits
  std::string crc;         // the CRC text; empty unless asked for
};

enum class WithCrc { no, yes };

// Reads the open file from its position to its end. On failure `error` is set (to
// operation_canceled on a stop request, which is looked at between pieces) and the result is empty.
FileDigest digest_file(native::InputFile& file, WithCrc crc, std::error_code& error, const std::stop_token& stop = {});

// Opens the file and digests it whole.
FileDigest digest_file(const std::filesystem::path& path, WithCrc crc, std::error_code& error);

}  // namespace duskmire::update
