// What anyone who can change a file does to pass a CRC-32 check: append four bytes that give the
// whole the CRC wanted. Tests use it to show that a signed SHA-256, not the CRC, keeps such a file
// out of the client folder.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace duskmire::test_support {

// The CRC-32 of zlib (reflected polynomial 0xEDB88320).
inline const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
    return entries;
  }();
  return table;
}

inline std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t reg = 0xFFFFFFFFu;
  for (const char byte : bytes) reg = (reg >> 8) ^ crc_table()[(reg ^ static_cast<unsigned char>(byte)) & 0xFF];
  return ~reg;
}

// `bytes` and four more whose CRC-32 is `wanted`. Works back from the wanted register (the top
// byte of each table entry is unique, so it names the entry), then forward from the real one.
inline std::string with_crc32(std::string bytes, std::uint32_t wanted) {
  const auto& table = crc_table();
  std::array<std::uint32_t, 4> index{};
  std::uint32_t reg = ~wanted;
  for (int k = 3; k >= 0; --k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      if ((table[i] >> 24) == (reg >> 24)) index[k] = i;
    }
    reg = (reg ^ table[index[k]]) << 8;
  }
  reg = ~crc32_of(bytes);
  for (int k = 0; k < 4; ++k) {
    bytes += static_cast<char>((reg ^ index[k]) & 0xFF);
    reg = (reg >> 8) ^ table[index[k]];
  }
  return bytes;
}

}  // namespace duskmire::test_support
