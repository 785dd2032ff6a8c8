#include "update/delta_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "update/native_file.hpp"
#include "update/sha256.hpp"

namespace duskmire::update::delta {

namespace {

constexpr std::string_view kMagic = "DMCI";
constexpr std::string_view kBlocksMagic = "DMCB";
constexpr unsigned char kVersion = 1;
constexpr unsigned char kGearChunker = 1;  // FastCDC, gear hash, normalized chunking level 2

void put(std::string& out, std::uint64_t value, unsigned bytes) {
  for (unsigned i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint64_t get(const unsigned char* in, unsigned bytes) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) value |= std::uint64_t{in[i]} << (8 * i);
  return value;
}

// Bytes to hold max_size - 1, the largest length as stored.
unsigned length_bytes_for(std::uint32_t max_size) {
  const unsigned bits = static_cast<unsigned>(std::bit_width(max_size - 1));
  return std::max(1u, (bits + 7) / 8);
}

IndexReading refused(std::string why) { return IndexReading{.index = std::nullopt, .error = std::move(why)}; }

}  // namespace

unsigned hash_bytes_for(std::size_t chunks) {
  const unsigned chunk_bits = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(chunks, 1) - 1));
  return std::clamp((2 * chunk_bits + 24 + 7) / 8, 5u, kMostHashBytes);
}

std::uint64_t chunk_hash(std::span<const unsigned char> chunk, unsigned hash_bytes) {
  const Sha256::Digest digest = Sha256::of(chunk);
  std::uint64_t hash = 0;
  for (unsigned i = 0; i < hash_bytes; ++i) hash = (hash << 8) | digest[i];
  return hash;
}

std::string write_index(const ChunkIndex& index) {
  const unsigned length_bytes = length_bytes_for(index.chunking.max_size);
  std::string out;
  out.reserve(kIndexHeaderSize + index.chunks.size() * (length_bytes + index.hash_bytes));
  out += kMagic;
  out += static_cast<char>(kVersion);
  out += static_cast<char>(kGearChunker);
  out += static_cast<char>(index.hash_bytes);
  out += static_cast<char>(length_bytes);
  put(out, index.chunking.min_size, 4);
  put(out, index.chunking.average_size, 4);
  put(out, index.chunking.max_size, 4);
  put(out, index.file_size, 8);
  put(out, index.chunks.size(), 8);
  put(out, index.block_size, 4);
  out += static_cast<char>(index.block_hash_bytes);
  put(out, 0, 3);
  for (const Chunk& chunk : index.chunks) {
    put(out, chunk.length - 1, length_bytes);
    // Big-endian: the hash's bytes in the order SHA-256 gives them.
    for (unsigned i = index.hash_bytes; i-- > 0;) out += static_cast<char>((chunk.hash >> (8 * i)) & 0xff);
  }
  return out;
}

IndexReading read_index(std::string_view text, std::uint64_t size_bound) {
  if (text.size() > size_bound) {
    return refused("the index is " + std::to_string(text.size()) + " bytes, over its bound of " +
                   std::to_string(size_bound));
  }
  if (text.size() < kIndexHeaderSize) {
    return refused("the index is truncated: " + std::to_string(text.size()) + " bytes, shorter than its header");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (text.substr(0, 4) != kMagic) return refused("not a chunk index (wrong magic bytes)");
  if (bytes[4] != kVersion) return refused("chunk index version " + std::to_string(bytes[4]) + " is unknown");
  if (bytes[5] != kGearChunker) return refused("chunker " + std::to_string(bytes[5]) + " is unknown");
  ChunkIndex index;
  index.hash_bytes = bytes[6];
  const unsigned length_bytes = bytes[7];
  index.chunking = {.min_size = static_cast<std::uint32_t>(get(bytes + 8, 4)),
                    .average_size = static_cast<std::uint32_t>(get(bytes + 12, 4)),
                    .max_size = static_cast<std::uint32_t>(get(bytes + 16, 4))};
  index.file_size = get(bytes + 20, 8);
  const std::uint64_t count = get(bytes + 28, 8);
  index.block_size = static_cast<std::uint32_t>(get(bytes + 36, 4));
  index.block_hash_bytes = bytes[40];
  if (get(bytes + 41, 3) != 0) return refused("the index's reserved header bytes are not zero");
  if (index.block_size != 0 &&
      (index.block_size < 64 || index.block_hash_bytes < 2 || index.block_hash_bytes > 4)) {
    return refused("unusable block hashes: blocks of " + std::to_string(index.block_size) + " bytes with " +
                   std::to_string(index.block_hash_bytes) + "-byte hashes");
  }
  if (index.block_size == 0 && index.block_hash_bytes != 0) return refused("block hashes without a block size");
  if (index.hash_bytes < kFewestHashBytes || index.hash_bytes > kMostHashBytes) {
    return refused("hashes of " + std::to_string(index.hash_bytes) + " bytes are outside 4 to 8");
  }
  if (!usable(index.chunking)) {
    return refused("unusable chunk sizes: min " + std::to_string(index.chunking.min_size) + ", average " +
                   std::to_string(index.chunking.average_size) + ", max " + std::to_string(index.chunking.max_size));
  }
  if (length_bytes != length_bytes_for(index.chunking.max_size)) {
    return refused("lengths of " + std::to_string(length_bytes) + " bytes do not fit a largest chunk of " +
                   std::to_string(index.chunking.max_size));
  }
  const std::uint64_t record = length_bytes + index.hash_bytes;
  const std::uint64_t body = text.size() - kIndexHeaderSize;
  if (count > body / record) {
    return refused("the index is truncated: " + std::to_string(count) + " chunks announced, room for " +
                   std::to_string(body / record));
  }
  if (body != count * record) {
    return refused("the index has " + std::to_string(body - count * record) + " trailing bytes after its chunks");
  }
  index.chunks.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  const unsigned char* at = bytes + kIndexHeaderSize;
  for (std::uint64_t i = 0; i < count; ++i, at += record) {
    const std::uint64_t length = get(at, length_bytes) + 1;
    const bool last = i + 1 == count;
    if (length > index.chunking.max_size || (!last && length < index.chunking.min_size)) {
      return refused("chunk " + std::to_string(i) + " is " + std::to_string(length) + " bytes, outside " +
                     std::to_string(index.chunking.min_size) + " to " + std::to_string(index.chunking.max_size));
    }
    std::uint64_t hash = 0;
    for (unsigned b = 0; b < index.hash_bytes; ++b) hash = (hash << 8) | at[length_bytes + b];
    total += length;
    index.chunks.push_back({.length = static_cast<std::uint32_t>(length), .hash = hash});
  }
  if (total != index.file_size) {
    return refused("the chunks add up to " + std::to_string(total) + " bytes, not the file's " +
                   std::to_string(index.file_size));
  }
  return IndexReading{.index = std::move(index), .error = {}};
}

ChunkIndex index_bytes(std::span<const unsigned char> bytes, const ChunkingParameters& parameters) {
  ChunkIndex index;
  index.chunking = parameters;
  index.file_size = bytes.size();
  std::vector<std::span<const unsigned char>> pieces;
  while (!bytes.empty()) {
    const std::size_t length = cut_point(parameters, bytes);
    pieces.push_back(bytes.first(length));
    bytes = bytes.subspan(length);
  }
  index.hash_bytes = hash_bytes_for(pieces.size());
  index.block_size = kDefaultBlockSize;
  index.block_hash_bytes = kDefaultBlockHashBytes;
  for (const auto& piece : pieces) {
    index.chunks.push_back({.length = static_cast<std::uint32_t>(piece.size()),
                            .hash = chunk_hash(piece, index.hash_bytes)});
  }
  return index;
}

std::optional<ChunkIndex> index_file(const std::filesystem::path& path, const ChunkingParameters& parameters,
                                     std::error_code& error) {
  native::InputFile file = native::InputFile::open(path, error);
  if (error) return std::nullopt;
  ChunkIndex index;
  index.chunking = parameters;
  // Full hashes first: how many bytes to keep depends on how many chunks there are.
  std::vector<Sha256::Digest> digests;
  std::vector<std::uint32_t> lengths;
  error = scan_chunks(
      parameters, [&](std::span<unsigned char> into, std::error_code& read_error) { return file.read(into, read_error); },
      [&](std::uint64_t, std::span<const unsigned char> chunk) {
        digests.push_back(Sha256::of(chunk));
        lengths.push_back(static_cast<std::uint32_t>(chunk.size()));
        index.file_size += chunk.size();
        return true;
      });
  if (error) return std::nullopt;
  index.hash_bytes = hash_bytes_for(digests.size());
  index.block_size = kDefaultBlockSize;
  index.block_hash_bytes = kDefaultBlockHashBytes;
  index.chunks.reserve(digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) {
    std::uint64_t hash = 0;
    for (unsigned b = 0; b < index.hash_bytes; ++b) hash = (hash << 8) | digests[i][b];
    index.chunks.push_back({.length = lengths[i], .hash = hash});
  }
  return index;
}

std::vector<std::uint64_t> first_blocks(const ChunkIndex& index) {
  std::vector<std::uint64_t> first;
  first.reserve(index.chunks.size() + 1);
  std::uint64_t block = 0;
  for (const Chunk& chunk : index.chunks) {
    first.push_back(block);
    if (index.block_size != 0) block += (chunk.length + index.block_size - 1) / index.block_size;
  }
  first.push_back(block);
  return first;
}

std::uint32_t block_hash(std::span<const unsigned char> block, unsigned hash_bytes) {
  const Sha256::Digest digest = Sha256::of(block);
  std::uint32_t hash = 0;
  for (unsigned i = 0; i < hash_bytes; ++i) hash = (hash << 8) | digest[i];
  return hash;
}

std::string check_blocks_header(std::string_view header, const ChunkIndex& index) {
  if (header.size() < kBlocksHeaderSize || header.substr(0, 4) != kBlocksMagic) return "not a block hash file";
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  if (bytes[4] != kVersion) return "block hash file version " + std::to_string(bytes[4]) + " is unknown";
  if (bytes[5] != index.block_hash_bytes || get(bytes + 8, 4) != index.block_size ||
      get(bytes + 12, 8) != index.chunks.size() || get(bytes + 20, 8) != index.file_size) {
    return "the block hash file is not the index's";
  }
  return {};
}

std::optional<std::string> write_blocks(const std::filesystem::path& file, const ChunkIndex& index,
                                        std::error_code& error) {
  if (index.block_size == 0) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  native::InputFile in = native::InputFile::open(file, error);
  if (error) return std::nullopt;
  std::string out;
  out += kBlocksMagic;
  out += static_cast<char>(kVersion);
  out += static_cast<char>(index.block_hash_bytes);
  put(out, 0, 2);
  put(out, index.block_size, 4);
  put(out, index.chunks.size(), 8);
  put(out, index.file_size, 8);
  std::vector<unsigned char> chunk;
  for (const Chunk& expected : index.chunks) {
    chunk.resize(expected.length);
    std::size_t have = 0;
    while (have < chunk.size()) {
      const std::size_t count = in.read({chunk.data() + have, chunk.size() - have}, error);
      if (error) return std::nullopt;
      if (count == 0) {
        error = std::make_error_code(std::errc::io_error);  // the file is shorter than its index
        return std::nullopt;
      }
      have += count;
    }
    for (std::size_t at = 0; at < chunk.size(); at += index.block_size) {
      const std::size_t length = std::min<std::size_t>(index.block_size, chunk.size() - at);
      const std::uint32_t hash = block_hash({chunk.data() + at, length}, index.block_hash_bytes);
      for (unsigned i = index.block_hash_bytes; i-- > 0;) out += static_cast<char>((hash >> (8 * i)) & 0xff);
    }
  }
  return out;
}

std::uint64_t index_size_bound(std::uint64_t file_size, const ChunkingParameters& parameters) {
  const std::uint64_t chunks = file_size / std::max<std::uint32_t>(parameters.min_size, 1) + 1;
  return kIndexHeaderSize + chunks * (length_bytes_for(std::max<std::uint32_t>(parameters.max_size, 2)) + kMostHashBytes);
}

}  // namespace duskmire::update::delta
