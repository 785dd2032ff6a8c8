#include "update/delta_chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

namespace duskmire::update::delta {

namespace {

// 256 fixed pseudo-random words (splitmix64 from a fixed seed): part of the format, since both
// sides must compute the same hash. Changing them makes every index ever written useless.
constexpr std::array<std::uint64_t, 256> kGear = [] {
  std::array<std::uint64_t, 256> gear{};
  std::uint64_t state = 0x6475736b6d697265;  // "duskmire"
  for (auto& word : gear) {
    state += 0x9e3779b97f4a7c15;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    word = z ^ (z >> 31);
  }
  return gear;
}();

// The gear hash shifts left by one bit per byte, so its top bits are the ones that depend on the
// last 64 bytes; the masks test those. Normalized chunking (level 2): two bits more than the
// average's before the average size, two fewer after it, which gathers the sizes near the average.
constexpr std::uint64_t top_bits(unsigned count) { return count == 0 ? 0 : ~std::uint64_t{0} << (64 - count); }

}  // namespace

bool usable(const ChunkingParameters& p) {
  return p.min_size >= 64 && p.min_size < p.average_size && p.average_size < p.max_size &&
         p.max_size <= kLargestChunk && std::has_single_bit(p.average_size);
}

std::size_t cut_point(const ChunkingParameters& p, std::span<const unsigned char> bytes) {
  const std::size_t size = bytes.size();
  if (size <= p.min_size) return size;
  const unsigned bits = static_cast<unsigned>(std::countr_zero(p.average_size));
  const std::uint64_t strict = top_bits(bits + 2);
  const std::uint64_t loose = top_bits(bits - 2);
  const std::size_t end = std::min<std::size_t>(size, p.max_size);
  const std::size_t normal = std::min<std::size_t>(end, p.average_size);
  const unsigned char* const data = bytes.data();
  std::uint64_t hash = 0;
  std::size_t i = p.min_size;
  // Two bytes a step: the second shifts the hash once more, so the test after it sees the same
  // value a one-byte loop would, and the test between them is kept.
  for (; i + 1 < normal; i += 2) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & strict) == 0) return i + 1;
    hash = (hash << 1) + kGear[data[i + 1]];
    if ((hash & strict) == 0) return i + 2;
  }
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & strict) == 0) return i + 1;
  }
  for (; i + 1 < end; i += 2) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & loose) == 0) return i + 1;
    hash = (hash << 1) + kGear[data[i + 1]];
    if ((hash & loose) == 0) return i + 2;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & loose) == 0) return i + 1;
  }
  return end;
}

std::error_code scan_chunk_batches(const ChunkingParameters& p, const ChunkSource& source,
                                   const ChunkBatchVisitor& visit) {
  const std::size_t capacity = std::max<std::size_t>(std::size_t{4} * p.max_size, std::size_t{4} << 20);
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[capacity]);
  std::vector<ChunkView> batch;
  std::size_t begin = 0;  // the next chunk's first byte in the buffer
  std::size_t filled = 0;
  std::uint64_t offset = 0;
  bool at_end = false;
  for (;;) {
    // Enough for a whole chunk, or everything that is left.
    std::memmove(buffer.get(), buffer.get() + begin, filled - begin);
    filled -= begin;
    begin = 0;
    while (!at_end && filled < capacity) {
      std::error_code error;
      const std::size_t count = source({buffer.get() + filled, capacity - filled}, error);
      if (error) return error;
      if (count == 0) at_end = true;
      filled += count;
    }
    // Every chunk that is sure to end where it ends: with max_size bytes after its start, or at
    // the end of the data.
    batch.clear();
    while (begin < filled && (at_end || filled - begin >= p.max_size)) {
      const std::span<const unsigned char> rest(buffer.get() + begin, filled - begin);
      const std::size_t length = cut_point(p, rest);
      batch.push_back({offset, rest.first(length)});
      begin += length;
      offset += length;
    }
    if (!batch.empty() && !visit(batch)) return {};
    if (at_end && begin == filled) return {};
  }
}

std::error_code scan_chunks(const ChunkingParameters& p, const ChunkSource& source, const ChunkVisitor& visit) {
  return scan_chunk_batches(p, source, [&](std::span<const ChunkView> chunks) {
    for (const ChunkView& chunk : chunks) {
      if (!visit(chunk.offset, chunk.bytes)) return false;
    }
    return true;
  });
}

}  // namespace duskmire::update::delta
