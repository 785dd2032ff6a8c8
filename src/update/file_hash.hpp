// CRC-32 of client files, as the update manifest writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace duskmire::update {

namespace native {
class ClientFolder;
}

// The CRC-32 of zlib, PNG and Ethernet (reflected polynomial 0xEDB88320), continued over
// `bytes`. Start with 0; feeding pieces one after another gives the CRC of their concatenation.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes);

// The CRC of A followed by B, from the CRCs of A and B and the length of B, as zlib's
// crc32_combine gives it. Lets pieces of one file be hashed apart and joined afterwards.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b);

// Exactly 8 lowercase hexadecimal digits, with leading zeros.
std::string crc_text(std::uint32_t crc);

// The CRC text of the file's whole content, read front to back in large pieces and never held
// whole. On failure (the file cannot be opened or read, for instance because it is a folder)
// `error` is set and the result is empty.
std::string getFileHash(const std::filesystem::path& path, std::error_code& error);

struct FileHash {
  std::string crc;  // the CRC text; empty when `error` is set
  // Why there is no CRC: the file could not be opened (no_such_file_or_directory or
  // not_a_directory when it, or a folder on its way, does not exist) or read, or
  // operation_canceled when a stop request came before it was done.
  std::error_code error;
};

// How many workers hash_files runs: one per core, at most 8 (past that the disk is the limit).
unsigned hash_workers();

// What getFileHash gives for each path, in the same order, computed by a small pool of workers
// (the calling thread among them) that have all ended when it returns. A large file is cut into
// ranges that several workers hash at once, so that one big archive does not leave the other
// cores idle; their CRCs are joined. Each file is still read once, in pieces, never held whole.
// A stop request ends the work between pieces; what was not done by then is operation_canceled.
std::vector<FileHash> hash_files(std::span<const std::filesystem::path> paths,
                                 const std::stop_token& stop = {});

// The same for paths relative to `folder`, each file opened through it: a file that only a link
// another user made leads to is not hashed (its error is native::FolderError::foreign_link).
std::vector<FileHash> hash_files(const native::ClientFolder& folder, std::span<const std::filesystem::path> relatives,
                                 const std::stop_token& stop = {});

}  // namespace duskmire::update
