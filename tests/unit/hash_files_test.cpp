// Hashing many files on the worker pool: large files are cut into ranges whose CRCs are joined,
// and every file must come out as if it had been hashed alone, front to back.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "update/file_hash.hpp"

namespace duskmire::update {
namespace {

using test_support::TempDir;
using test_support::write_file;
using test_support::zlib_crc_text;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state);
  }
  return bytes;
}

TEST(Crc32Combine, JoinsTheCrcsOfTwoPiecesAsZlibDoes) {
  struct Row {
    const char* name;
    std::size_t first;
    std::size_t second;
  };
  const Row rows[] = {
      {"both empty", 0, 0},           {"empty second piece", 5, 0},     {"empty first piece", 0, 7},
      {"one byte each", 1, 1},        {"odd lengths", 333, 4097},       {"a range and a short tail", 8 * kMiB, 3},
  };
  const std::string bytes = pattern(8 * kMiB + 4097);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string_view first(bytes.data(), row.first);
    const std::string_view second(bytes.data() + row.first, row.second);
    const auto crc_of = [](std::string_view piece) {
      return crc32_update(0, {reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
    };
    EXPECT_EQ(crc_text(crc32_combine(crc_of(first), crc_of(second), second.size())),
              zlib_crc_text(std::string_view(bytes.data(), row.first + row.second)));
  }
}

TEST(Crc32Combine, AgreesWithZlibForLengthsBeyondFourGibibytes) {
#ifdef _WIN32
  // The same arithmetic is checked on Linux; here the oracle is missing.
  GTEST_SKIP() << "zlib built for Windows takes lengths as a 32-bit long and has no 64-bit crc32_combine64";
#else
  for (const std::uint64_t length : {std::uint64_t{1} << 32, (std::uint64_t{5} << 32) + 12345, ~std::uint64_t{0} >> 1}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(crc32_combine(0x12345678, 0x9abcdef0, length),
              crc32_combine64(0x12345678, 0x9abcdef0, static_cast<z_off64_t>(length)));
  }
#endif
}

// Sizes around the edges the hashing cares about: its 256 KiB reads, and the 16 MiB above which
// a file is cut into 8 MiB ranges (whole ranges, a short last one, a last one of one byte).
TEST(HashFiles, GivesEveryFileTheCrcOfItsWholeContent) {
  const std::vector<std::size_t> sizes = {
      0, 1, 256 * kKiB - 1, 256 * kKiB, 256 * kKiB + 1, 3 * kMiB + 17, 16 * kMiB, 16 * kMiB + 1, 24 * kMiB + 4099,
  };
  const std::string bytes = pattern(25 * kMiB);
  const TempDir temp;
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back(temp / ("file-" + std::to_string(i) + ".bin"));
    // Each file starts elsewhere in the pattern, so no two files share their first range.
    write_file(paths.back(), std::string_view(bytes).substr(i * 7, sizes[i]));
  }

  const std::vector<FileHash> hashes = hash_files(paths);
  ASSERT_EQ(hashes.size(), paths.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE("size " + std::to_string(sizes[i]));
    EXPECT_FALSE(hashes[i].error) << hashes[i].error.message();
    EXPECT_EQ(hashes[i].crc, zlib_crc_text(std::string_view(bytes).substr(i * 7, sizes[i])));
  }
}

TEST(HashFiles, TellsMissingFilesFromUnreadableOnesInPlace) {
  const TempDir temp;
  write_file(temp / "good.txt", "client-21");
  write_file(temp / "plain-file", "not a folder");
  std::filesystem::create_directory(temp / "folder");
  struct Row {
    const char* name;
    std::filesystem::path path;
    std::string crc;
    std::optional<std::errc> error;
  };
  const Row rows[] = {
      {"readable", temp / "good.txt", "0cd0f4fb", std::nullopt},
      {"missing", temp / "missing.txt", "", std::errc::no_such_file_or_directory},
      {"missing folder on the way", temp / "gone" / "a.txt", "", std::errc::no_such_file_or_directory},
#ifdef _WIN32
      // Windows says only that the path is not there (ERROR_PATH_NOT_FOUND).
      {"a file where a folder belongs", temp / "plain-file" / "a.txt", "", std::errc::no_such_file_or_directory},
#else
      {"a file where a folder belongs", temp / "plain-file" / "a.txt", "", std::errc::not_a_directory},
#endif
      {"a folder where a file belongs", temp / "folder", "", std::errc::is_a_directory},
      {"readable after the failures", temp / "good.txt", "0cd0f4fb", std::nullopt},
  };
  std::vector<std::filesystem::path> paths;
  for (const Row& row : rows) paths.push_back(row.path);

  const std::vector<FileHash> hashes = hash_files(paths);
  ASSERT_EQ(hashes.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(hashes[i].crc, rows[i].crc);
    if (rows[i].error) {
      EXPECT_EQ(hashes[i].error, *rows[i].error) << hashes[i].error.message();
    } else {
      EXPECT_FALSE(hashes[i].error) << hashes[i].error.message();
    }
  }
}

TEST(HashFiles, HashesNothingAfterAStopRequest) {
  const TempDir temp;
  write_file(temp / "a.txt", "a");
  write_file(temp / "b.txt", "b");
  std::stop_source stop;
  stop.request_stop();
  const std::vector<std::filesystem::path> paths = {temp / "a.txt", temp / "b.txt"};

  const std::vector<FileHash> hashes = hash_files(paths, stop.get_token());
  ASSERT_EQ(hashes.size(), 2u);
  for (const FileHash& hash : hashes) {
    EXPECT_EQ(hash.crc, "");
    EXPECT_EQ(hash.error, std::errc::operation_canceled);
  }
}

TEST(HashFiles, AnswersAnEmptyListWithNothing) { EXPECT_TRUE(hash_files({}).empty()); }

}  // namespace
}  // namespace duskmire::update
