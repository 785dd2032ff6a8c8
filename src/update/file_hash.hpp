// CRC-32 of client files, as the update manifest writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace duskmire::update {

// The CRC-32 of zlib, PNG and Ethernet (reflected polynomial 0xEDB88320), continued over
// `bytes`. Start with 0; feeding pieces one after another gives the CRC of their concatenation.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes);

// Exactly 8 lowercase hexadecimal digits, with leading zeros.
std::string crc_text(std::uint32_t crc);

// The CRC text of the file's whole content, read front to back in large pieces and never held
// whole. On failure (the file cannot be opened or read, for instance because it is a folder)
// `error` is set and the result is empty.
std::string getFileHash(const std::filesystem::path& path, std::error_code& error);

}  // namespace duskmire::update
