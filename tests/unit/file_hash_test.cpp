#include "update/file_hash.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"

namespace duskmire::update {
namespace {

using test_support::TempDir;
using test_support::write_file;

std::string hash_of(const std::filesystem::path& path) {
  std::error_code error;
  std::string crc = getFileHash(path, error);
  EXPECT_FALSE(error) << error.message();
  return crc;
}

// Contents long enough to cross the hash's read size, so that pieces must chain.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + 3) % 251);
  return bytes;
}

TEST(FileHash, WritesTheCommonCrc32AsEightLowercaseDigits) {
  struct Row {
    const char* name;
    std::string content;
    const char* crc;
  };
  const Row rows[] = {
      {"empty file", "", "00000000"},
      {"check value", "123456789", "cbf43926"},
      {"one byte", "a", "e8b7be43"},
      {"sentence", "The quick brown fox jumps over the lazy dog", "414fa339"},
      {"leading zero kept", "client-21", "0cd0f4fb"},
      {"one NUL byte", std::string(1, '\0'), "d202ef8d"},
      {"three MiB and a bit", pattern((3 << 20) + 17), "bac0c3a6"},
  };
  const TempDir temp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto path = temp / "file.bin";
    write_file(path, row.content);
    EXPECT_EQ(hash_of(path), row.crc);
  }
}

TEST(FileHash, AgreesWithZlibAroundTheReadSize) {
  const TempDir temp;
  for (const std::size_t size : {(std::size_t{1} << 20) - 1, std::size_t{1} << 20, (std::size_t{1} << 20) + 1,
                                 (std::size_t{2} << 20) + 4095}) {
    SCOPED_TRACE(size);
    const std::string content = pattern(size);
    write_file(temp / "file.bin", content);
    EXPECT_EQ(hash_of(temp / "file.bin"), test_support::zlib_crc_text(content));
  }
}

TEST(FileHash, FailsOnWhatCannotBeRead) {
  const TempDir temp;
  std::filesystem::create_directory(temp / "folder");
  for (const char* name : {"folder", "missing.bin"}) {
    SCOPED_TRACE(name);
    std::error_code error;
    EXPECT_EQ(getFileHash(temp / name, error), "");
    EXPECT_TRUE(error);
  }
}

}  // namespace
}  // namespace duskmire::update
