#include "update/delta_chunker.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace duskmire::update::delta {
namespace {

using test_support::random_bytes;

// The chunk lengths of `bytes`, cut one after another.
std::vector<std::size_t> cut_all(const ChunkingParameters& p, std::span<const unsigned char> bytes) {
  std::vector<std::size_t> lengths;
  while (!bytes.empty()) {
    lengths.push_back(cut_point(p, bytes));
    bytes = bytes.subspan(lengths.back());
  }
  return lengths;
}

TEST(DeltaChunker, KeepsEveryChunkWithinItsBoundsAndNearTheAverage) {
  const auto bytes = random_bytes(8 << 20, 1);
  const auto lengths = cut_all(kDefaultChunking, bytes);
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    ASSERT_GE(lengths[i], kDefaultChunking.min_size) << "chunk " << i;
    ASSERT_LE(lengths[i], kDefaultChunking.max_size) << "chunk " << i;
  }
  const double average = static_cast<double>(bytes.size()) / static_cast<double>(lengths.size());
  EXPECT_GT(average, kDefaultChunking.average_size * 0.8);
  EXPECT_LT(average, kDefaultChunking.average_size * 1.5);
}

TEST(DeltaChunker, CutsRunsWithoutContentAtTheLargestSize) {
  const std::vector<unsigned char> zeros(5 * kDefaultChunking.max_size + 100, 0);
  const auto lengths = cut_all(kDefaultChunking, zeros);
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], kDefaultChunking.max_size);
  EXPECT_EQ(lengths.back(), 100u);
}

// What makes a delta small: after an insertion, the cuts find their old places again, shifted.
TEST(DeltaChunker, FindsTheSameChunksAgainAfterAnInsertion) {
  const auto before = random_bytes(4 << 20, 2);
  auto after = before;
  const auto inserted = random_bytes(777, 3);
  after.insert(after.begin() + (1 << 20), inserted.begin(), inserted.end());

  std::set<std::vector<unsigned char>> old_chunks;
  std::span<const unsigned char> rest(before);
  for (const std::size_t length : cut_all(kDefaultChunking, before)) {
    old_chunks.insert(std::vector<unsigned char>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length)));
    rest = rest.subspan(length);
  }
  std::size_t new_bytes = 0;
  rest = after;
  for (const std::size_t length : cut_all(kDefaultChunking, after)) {
    if (!old_chunks.contains(std::vector<unsigned char>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(length)))) {
      new_bytes += length;
    }
    rest = rest.subspan(length);
  }
  EXPECT_GE(new_bytes, inserted.size());
  EXPECT_LE(new_bytes, inserted.size() + 4 * kDefaultChunking.max_size) << "the chunks around the insertion only";
}

// The scan reads through a buffer that it refills; its cuts must be those of one pass over the
// whole, however the source hands the bytes over.
TEST(DeltaChunker, ScansLikeOnePassWhateverTheReadSizes) {
  const auto bytes = random_bytes((6 << 20) + 12345, 4);
  const auto expected = cut_all(kDefaultChunking, bytes);
  for (const std::size_t read_size : {std::size_t{1000}, std::size_t{65536}, std::size_t{3} << 20}) {
    std::size_t at = 0;
    std::vector<std::size_t> lengths;
    std::uint64_t next_offset = 0;
    const auto error = scan_chunks(
        kDefaultChunking,
        [&](std::span<unsigned char> into, std::error_code&) {
          const std::size_t count = std::min({into.size(), read_size, bytes.size() - at});
          std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), count, into.begin());
          at += count;
          return count;
        },
        [&](std::uint64_t offset, std::span<const unsigned char> chunk) {
          EXPECT_EQ(offset, next_offset);
          EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
          next_offset += chunk.size();
          lengths.push_back(chunk.size());
          return true;
        });
    EXPECT_FALSE(error);
    EXPECT_EQ(lengths, expected) << "reads of " << read_size << " bytes";
  }
}

TEST(DeltaChunker, RefusesUnusableParameters) {
  EXPECT_TRUE(usable(kDefaultChunking));
  const ChunkingParameters rows[] = {
      {32, 8192, 32768},          // min too small
      {8192, 8192, 32768},        // min not below the average
      {2048, 6000, 32768},        // average not a power of two
      {2048, 8192, 8192},         // max not above the average
      {2048, 8192, kLargestChunk + 1},
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(usable(row)) << row.min_size << "/" << row.average_size << "/" << row.max_size;
  }
}

}  // namespace
}  // namespace duskmire::update::delta
