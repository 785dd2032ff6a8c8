#include "update/delta_index.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <random>
#include <string>
#include <vector>

namespace duskmire::update::delta {
namespace {

std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<unsigned char> bytes(size);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}

void put(std::string& bytes, std::size_t at, std::uint64_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(DeltaIndex, ReadsBackWhatWasWritten) {
  const auto bytes = random_bytes(1 << 20, 1);
  const ChunkIndex index = index_bytes(bytes, kDefaultChunking);
  const std::string written = write_index(index);
  EXPECT_EQ(written.size(), kIndexHeaderSize + index.chunks.size() * (2 + index.hash_bytes));
  const auto reading = read_index(written, written.size());
  ASSERT_TRUE(reading.index) << reading.error;
  EXPECT_EQ(reading.index->chunks, index.chunks);
  EXPECT_EQ(reading.index->file_size, bytes.size());
  EXPECT_EQ(reading.index->chunking, kDefaultChunking);
  EXPECT_EQ(reading.index->block_size, kDefaultBlockSize);

  const auto empty = read_index(write_index(index_bytes({}, kDefaultChunking)), kIndexHeaderSize);
  ASSERT_TRUE(empty.index) << empty.error;
  EXPECT_TRUE(empty.index->chunks.empty());
}

TEST(DeltaIndex, KeepsEnoughOfEachHashForItsChunkCount) {
  EXPECT_EQ(hash_bytes_for(1), 5u);
  EXPECT_EQ(hash_bytes_for(32768), 7u);     // 512 MiB of 16 KiB chunks
  EXPECT_EQ(hash_bytes_for(131072), 8u);    // 2 GiB
  EXPECT_EQ(hash_bytes_for(1u << 24), 8u);  // the most there is
}

// Every departure from the format is refused with its own words, and nothing is read from it.
TEST(DeltaIndex, RefusesEveryBrokenIndexWithAReason) {
  const ChunkIndex index = index_bytes(random_bytes(256 << 10, 2), kDefaultChunking);
  const std::string good = write_index(index);
  const std::size_t record = 2 + index.hash_bytes;
  struct Row {
    const char* name;
    std::string bytes;
    std::uint64_t bound;
    const char* reason;
  };
  std::vector<Row> rows;
  rows.push_back({"over its size bound", good, good.size() - 1, "over its bound"});
  rows.push_back({"shorter than its header", good.substr(0, 20), good.size(), "truncated"});
  rows.push_back({"a record cut short", good.substr(0, good.size() - 1), good.size(), "truncated"});
  rows.push_back({"a trailing byte", good + "x", good.size() + 1, "trailing"});
  std::string magic = good;
  magic[0] = 'X';
  rows.push_back({"wrong magic", magic, good.size(), "magic"});
  std::string version = good;
  version[4] = 9;
  rows.push_back({"unknown version", version, good.size(), "version"});
  std::string hash_width = good;
  hash_width[6] = 9;
  rows.push_back({"hashes too wide", hash_width, good.size(), "outside 4 to 8"});
  std::string sizes = good;
  put(sizes, 12, 6000, 4);
  rows.push_back({"average not a power of two", sizes, good.size(), "unusable chunk sizes"});
  std::string reserved = good;
  reserved[42] = 1;
  rows.push_back({"reserved bytes set", reserved, good.size(), "reserved"});
  std::string file_size = good;
  put(file_size, 20, index.file_size + 1, 8);
  rows.push_back({"chunks that do not add up", file_size, good.size(), "add up to"});
  std::string too_long = good;
  put(too_long, kIndexHeaderSize, kDefaultChunking.max_size, 2);  // stored as length - 1: max + 1
  rows.push_back({"a chunk over the largest size", too_long, good.size(), "outside"});
  std::string too_short = good;
  put(too_short, kIndexHeaderSize, 10, 2);
  rows.push_back({"a chunk under the smallest size", too_short, good.size(), "outside"});
  std::string count = good;
  put(count, 28, index.chunks.size() + 1000, 8);
  rows.push_back({"more chunks announced than held", count, good.size(), "truncated"});
  static_cast<void>(record);

  for (const Row& row : rows) {
    const auto reading = read_index(row.bytes, row.bound);
    EXPECT_FALSE(reading.index) << row.name;
    EXPECT_NE(reading.error.find(row.reason), std::string::npos) << row.name << ": " << reading.error;
  }
}

TEST(DeltaIndex, BlockHashesBelongToTheirIndex) {
  const test_support::TempDir folder;
  const auto bytes = random_bytes(64 << 10, 3);
  test_support::write_file(folder / "file", std::string(bytes.begin(), bytes.end()));
  std::error_code error;
  const auto index = index_file(folder / "file", kDefaultChunking, error);
  ASSERT_TRUE(index) << error.message();
  EXPECT_EQ(index->chunks, index_bytes(bytes, kDefaultChunking).chunks) << "a file and its bytes are cut alike";
  const auto blocks = write_blocks(folder / "file", *index, error);
  ASSERT_TRUE(blocks) << error.message();
  const std::vector<std::uint64_t> first = first_blocks(*index);
  ASSERT_EQ(first.size(), index->chunks.size() + 1);
  EXPECT_EQ(blocks->size(), kBlocksHeaderSize + first.back() * kDefaultBlockHashBytes);
  // The first block of the first chunk, as the file holds it.
  const std::uint32_t hash = block_hash(std::span(bytes).first(kDefaultBlockSize), kDefaultBlockHashBytes);
  std::uint32_t stored = 0;
  for (unsigned i = 0; i < kDefaultBlockHashBytes; ++i) {
    stored = (stored << 8) | static_cast<unsigned char>((*blocks)[kBlocksHeaderSize + i]);
  }
  EXPECT_EQ(stored, hash);
  EXPECT_EQ(check_blocks_header(*blocks, *index), "");
  ChunkIndex other = *index;
  other.file_size += 1;
  EXPECT_NE(check_blocks_header(*blocks, other), "");
  EXPECT_NE(check_blocks_header(std::string(kBlocksHeaderSize, '\0'), *index), "");
}

}  // namespace
}  // namespace duskmire::update::delta
