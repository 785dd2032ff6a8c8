#include "update/delta_index.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <string>
#include <vector>

namespace duskmire::update::delta {
namespace {

using test_support::random_bytes;

void put(std::string& bytes, std::size_t at, std::uint64_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

TEST(DeltaIndex, ReadsBackWhatWasWritten) {
  const auto bytes = random_bytes(1 << 20, 1);
  const ChunkIndex index = index_bytes(bytes, kDefaultFormat).index;
  const std::string written = write_index(index);
  const std::size_t groups = (index.chunks.size() + kDefaultChunksPerDigest - 1) / kDefaultChunksPerDigest;
  EXPECT_EQ(written.size(), kIndexHeaderSize + index.chunks.size() * (2 + index.hash_bytes) + groups * 16);
  const auto reading = read_index(written, written.size());
  ASSERT_TRUE(reading.index) << reading.error;
  EXPECT_EQ(reading.index->chunks, index.chunks);
  EXPECT_EQ(reading.index->file_size, bytes.size());
  EXPECT_EQ(reading.index->chunking, kDefaultChunking);
  EXPECT_EQ(reading.index->block_size, kDefaultBlockSize);
  EXPECT_EQ(reading.index->block_digest_bytes, kFewestBlockDigestBytes);
  EXPECT_EQ(reading.index->chunks_per_digest, kDefaultChunksPerDigest);
  EXPECT_EQ(reading.index->block_digests, index.block_digests);
  EXPECT_EQ(reading.index->block_digests.size(), groups * 16);

  const auto empty = read_index(write_index(index_bytes({}, kDefaultFormat).index), kIndexHeaderSize);
  ASSERT_TRUE(empty.index) << empty.error;
  EXPECT_TRUE(empty.index->chunks.empty());
  // Without block hashes there is nothing to vouch for.
  IndexFormat bare = kDefaultFormat;
  bare.block_size = bare.block_hash_bytes = bare.block_digest_bytes = bare.chunks_per_digest = 0;
  const IndexedFile plain = index_bytes(bytes, bare);
  EXPECT_TRUE(plain.blocks.empty());
  EXPECT_EQ(write_index(plain.index).size(), kIndexHeaderSize + index.chunks.size() * (2 + index.hash_bytes));
  ASSERT_TRUE(read_index(write_index(plain.index), 1 << 20).index);
}

TEST(DeltaIndex, KeepsEnoughOfEachHashForItsChunkCount) {
  EXPECT_EQ(hash_bytes_for(1), 5u);
  EXPECT_EQ(hash_bytes_for(32768), 7u);     // 512 MiB of 16 KiB chunks
  EXPECT_EQ(hash_bytes_for(131072), 8u);    // 2 GiB
  EXPECT_EQ(hash_bytes_for(1u << 24), 8u);  // the most there is
}

// Every departure from the format is refused with its own words, and nothing is read from it.
TEST(DeltaIndex, RefusesEveryBrokenIndexWithAReason) {
  const ChunkIndex index = index_bytes(random_bytes(256 << 10, 2), kDefaultFormat).index;
  const std::string good = write_index(index);
  ASSERT_TRUE(read_index(good, good.size()).index);
  ASSERT_GT(index.chunks.size(), 2 * kDefaultChunksPerDigest);
  struct Row {
    const char* name;
    std::string bytes;
    std::uint64_t bound;
    const char* reason;
  };
  std::vector<Row> rows;
  const auto changed = [&](std::size_t at, std::uint64_t value, unsigned count) {
    std::string bytes = good;
    put(bytes, at, value, count);
    return bytes;
  };
  rows.push_back({"over its size bound", good, good.size() - 1, "over its bound"});
  rows.push_back({"shorter than its header", good.substr(0, 20), good.size(), "truncated"});
  rows.push_back({"a digest cut short", good.substr(0, good.size() - 1), good.size(), "truncated"});
  rows.push_back({"without its digests", good.substr(0, good.size() - index.block_digests.size()), good.size(),
                  "truncated"});
  rows.push_back({"a trailing byte", good + "x", good.size() + 1, "trailing"});
  rows.push_back({"wrong magic", changed(0, 'X', 1), good.size(), "magic"});
  rows.push_back({"unknown version", changed(4, 9, 1), good.size(), "version 9 is unknown"});
  rows.push_back({"the first version, whose block hashes nothing vouched for", changed(4, 1, 1), good.size(),
                  "version 1 is unknown"});
  rows.push_back({"hashes too wide", changed(6, 9, 1), good.size(), "outside 4 to 8"});
  rows.push_back({"average not a power of two", changed(12, 6000, 4), good.size(), "unusable chunk sizes"});
  rows.push_back({"block hash digests a forger could match", changed(41, 8, 1), good.size(),
                  "block hash digests of 8 bytes are outside 16 to 32"});
  rows.push_back({"block hash digests wider than SHA-256", changed(41, 33, 1), good.size(), "outside 16 to 32"});
  rows.push_back({"block hashes with no digest", changed(41, 0, 1), good.size(), "outside 16 to 32"});
  rows.push_back({"groups of no chunks", changed(42, 0, 2), good.size(), "groups of 0 chunks, outside 1 to 256"});
  rows.push_back({"groups too large to fetch for one chunk", changed(42, 257, 2), good.size(), "outside 1 to 256"});
  rows.push_back({"more digests than held: smaller groups", changed(42, kDefaultChunksPerDigest - 1, 2), good.size(),
                  "truncated"});
  rows.push_back({"fewer digests than held: larger groups", changed(42, kDefaultChunksPerDigest * 2, 2), good.size(),
                  "trailing"});
  std::string no_blocks = changed(36, 0, 4);
  rows.push_back({"digests without a block size", no_blocks, good.size(), "block hashes without a block size"});
  rows.push_back({"chunks that do not add up", changed(20, index.file_size + 1, 8), good.size(), "add up to"});
  // stored as length - 1: max + 1
  rows.push_back({"a chunk over the largest size", changed(kIndexHeaderSize, kDefaultChunking.max_size, 2), good.size(),
                  "outside"});
  rows.push_back({"a chunk under the smallest size", changed(kIndexHeaderSize, 10, 2), good.size(), "outside"});
  rows.push_back({"more chunks announced than held", changed(28, index.chunks.size() + 1000, 8), good.size(),
                  "truncated"});

  for (const Row& row : rows) {
    const auto reading = read_index(row.bytes, row.bound);
    EXPECT_FALSE(reading.index) << row.name;
    EXPECT_NE(reading.error.find(row.reason), std::string::npos) << row.name << ": " << reading.error;
  }
  // The bound a launcher takes from a file's size holds every index the tool makes of it.
  EXPECT_LE(good.size(), index_size_bound(index.file_size, kDefaultChunking));
  const ChunkIndex small = index_bytes(random_bytes(kDefaultChunking.min_size * 3, 4), kDefaultFormat).index;
  EXPECT_LE(write_index(small).size(), index_size_bound(small.file_size, kDefaultChunking));
}

TEST(DeltaIndex, BlockHashesBelongToTheirIndexAndEachGroupHasItsDigest) {
  const test_support::TempDir folder;
  const auto bytes = random_bytes(256 << 10, 3);
  test_support::write_file(folder / "file", std::string(bytes.begin(), bytes.end()));
  std::error_code error;
  const auto made = index_file(folder / "file", kDefaultFormat, error);
  ASSERT_TRUE(made) << error.message();
  const ChunkIndex& index = made->index;
  EXPECT_EQ(index.chunks, index_bytes(bytes, kDefaultChunking).chunks) << "a file and its bytes are cut alike";
  const std::string& blocks = made->blocks;
  const std::vector<std::uint64_t> first = first_blocks(index);
  ASSERT_EQ(first.size(), index.chunks.size() + 1);
  EXPECT_EQ(blocks.size(), kBlocksHeaderSize + first.back() * kDefaultBlockHashBytes);
  // The first block of the first chunk, as the file holds it.
  const std::uint32_t hash = block_hash(std::span(bytes).first(kDefaultBlockSize), kDefaultBlockHashBytes);
  std::uint32_t stored = 0;
  for (unsigned i = 0; i < kDefaultBlockHashBytes; ++i) {
    stored = (stored << 8) | static_cast<unsigned char>(blocks[kBlocksHeaderSize + i]);
  }
  EXPECT_EQ(stored, hash);
  // The first group's digest is the SHA-256 of its chunks' block hashes, 16 bytes of it.
  const std::string_view group = std::string_view(blocks).substr(
      kBlocksHeaderSize, (first[kDefaultChunksPerDigest] - first[0]) * kDefaultBlockHashBytes);
  EXPECT_EQ(index.block_digests.substr(0, 16), block_digest(group, 16));
  EXPECT_EQ(check_blocks_header(blocks, index), "");
  EXPECT_EQ(check_blocks(blocks, index), "");
  EXPECT_EQ(write_blocks(folder / "file", index, error), blocks) << "the blocks again, from another read";

  ChunkIndex other = index;
  other.file_size += 1;
  EXPECT_NE(check_blocks_header(blocks, other), "");
  EXPECT_NE(check_blocks_header(std::string(kBlocksHeaderSize, '\0'), index), "");
  // One block hash forged anywhere: its group's digest tells.
  for (const std::uint64_t block : {std::uint64_t{0}, first[5] + 1, first.back() - 1}) {
    std::string forged = blocks;
    forged[kBlocksHeaderSize + block * kDefaultBlockHashBytes] ^= 1;
    EXPECT_NE(check_blocks(forged, index).find("do not have the index's digest"), std::string::npos) << block;
  }
  EXPECT_NE(check_blocks(blocks.substr(0, blocks.size() - 1), index), "");
}

// One read gives the caller's own hashes of the bytes, and the index is the same on any number of
// threads and for any sizes of reads.
TEST(DeltaIndex, IsMadeFromOneReadOnAnyNumberOfThreads) {
  const auto bytes = random_bytes((3 << 20) + 12345, 5);
  const IndexedFile alone = index_bytes(bytes, kDefaultFormat);
  for (const unsigned workers : {1u, 3u, 8u}) {
    std::size_t at = 0;
    std::uint64_t seen = 0;
    std::error_code error;
    const auto made = index_source(
        kDefaultFormat,
        [&](std::span<unsigned char> into, std::error_code&) {
          const std::size_t count = std::min({into.size(), bytes.size() - at, std::size_t{77777}});
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, into.begin());
          at += count;
          seen += count;
          return count;
        },
        error, workers);
    ASSERT_TRUE(made) << error.message();
    EXPECT_EQ(seen, bytes.size()) << "each byte read once";
    EXPECT_EQ(made->index.chunks, alone.index.chunks) << workers;
    EXPECT_EQ(made->index.block_digests, alone.index.block_digests) << workers;
    EXPECT_TRUE(made->blocks == alone.blocks) << workers;
  }
  IndexFormat unusable = kDefaultFormat;
  unusable.block_digest_bytes = 4;
  std::error_code error;
  EXPECT_FALSE(index_source(unusable, [](std::span<unsigned char>, std::error_code&) { return std::size_t{0}; }, error));
  EXPECT_EQ(error, std::errc::invalid_argument);
}

}  // namespace
}  // namespace duskmire::update::delta
