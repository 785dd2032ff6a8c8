#include "update/delta_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>

#include "update/native_file.hpp"
#include "update/sha256.hpp"
#include "update/workers.hpp"

namespace duskmire::update::delta {

namespace {

constexpr std::string_view kMagic = "DMCI";
constexpr std::string_view kBlocksMagic = "DMCB";
// 2: with the digests that vouch for the block hashes. Version 1 left them unsigned.
constexpr unsigned char kVersion = 2;
constexpr unsigned char kBlocksVersion = 1;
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

// Groups of `per_digest` chunks among `chunks`, the last one maybe smaller.
std::uint64_t digest_count(std::uint64_t chunks, std::uint32_t per_digest) {
  return per_digest == 0 || chunks == 0 ? 0 : (chunks - 1) / per_digest + 1;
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

IndexFormat format_of(const ChunkIndex& index) {
  return {.chunking = index.chunking,
          .hash_bytes = index.hash_bytes,
          .block_size = index.block_size,
          .block_hash_bytes = index.block_hash_bytes,
          .block_digest_bytes = index.block_digest_bytes,
          .chunks_per_digest = index.chunks_per_digest};
}

std::string write_index(const ChunkIndex& index) {
  const unsigned length_bytes = length_bytes_for(index.chunking.max_size);
  std::string out;
  out.reserve(kIndexHeaderSize + index.chunks.size() * (length_bytes + index.hash_bytes) + index.block_digests.size());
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
  out += static_cast<char>(index.block_digest_bytes);
  put(out, index.chunks_per_digest, 2);
  for (const Chunk& chunk : index.chunks) {
    put(out, chunk.length - 1, length_bytes);
    // Big-endian: the hash's bytes in the order SHA-256 gives them.
    for (unsigned i = index.hash_bytes; i-- > 0;) out += static_cast<char>((chunk.hash >> (8 * i)) & 0xff);
  }
  out += index.block_digests;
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
  index.block_digest_bytes = bytes[41];
  index.chunks_per_digest = static_cast<std::uint32_t>(get(bytes + 42, 2));
  if (index.block_size != 0) {
    if (index.block_size < 64 || index.block_hash_bytes < 2 || index.block_hash_bytes > 4) {
      return refused("unusable block hashes: blocks of " + std::to_string(index.block_size) + " bytes with " +
                     std::to_string(index.block_hash_bytes) + "-byte hashes");
    }
    // Block hashes no digest vouches for would steer a launcher with bytes nobody signed.
    if (index.block_digest_bytes < kFewestBlockDigestBytes || index.block_digest_bytes > kMostBlockDigestBytes) {
      return refused("block hash digests of " + std::to_string(index.block_digest_bytes) + " bytes are outside " +
                     std::to_string(kFewestBlockDigestBytes) + " to " + std::to_string(kMostBlockDigestBytes));
    }
    if (index.chunks_per_digest < 1 || index.chunks_per_digest > kMostChunksPerDigest) {
      return refused("block hash digests for groups of " + std::to_string(index.chunks_per_digest) +
                     " chunks, outside 1 to " + std::to_string(kMostChunksPerDigest));
    }
  } else if (index.block_hash_bytes != 0 || index.block_digest_bytes != 0 || index.chunks_per_digest != 0) {
    return refused("block hashes without a block size");
  }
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
  // count * record fits in body now, and the digests are fewer than the chunks.
  const std::uint64_t digests = digest_count(count, index.chunks_per_digest);
  const std::uint64_t expected = count * record + digests * index.block_digest_bytes;
  if (body < expected) {
    return refused("the index is truncated: " + std::to_string(digests) + " block hash digests announced, room for " +
                   std::to_string((body - count * record) / index.block_digest_bytes));
  }
  if (body != expected) {
    return refused("the index has " + std::to_string(body - expected) + " trailing bytes after its " +
                   (digests == 0 ? "chunks" : "block hash digests"));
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
  index.block_digests.assign(text.substr(static_cast<std::size_t>(kIndexHeaderSize + count * record)));
  return IndexReading{.index = std::move(index), .error = {}};
}

std::optional<IndexedFile> index_source(const IndexFormat& format, const ChunkSource& source, std::error_code& error,
                                        unsigned workers) {
  const bool with_blocks = format.block_size != 0;
  if (!usable(format.chunking) || (format.hash_bytes != 0 && (format.hash_bytes < kFewestHashBytes ||
                                                              format.hash_bytes > kMostHashBytes)) ||
      (with_blocks && (format.block_size < 64 || format.block_hash_bytes < 2 || format.block_hash_bytes > 4 ||
                       format.block_digest_bytes < kFewestBlockDigestBytes ||
                       format.block_digest_bytes > kMostBlockDigestBytes || format.chunks_per_digest < 1 ||
                       format.chunks_per_digest > kMostChunksPerDigest))) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  workers = std::max(workers, 1u);
  IndexedFile made;
  ChunkIndex& index = made.index;
  index.chunking = format.chunking;
  if (with_blocks) {
    index.block_size = format.block_size;
    index.block_hash_bytes = format.block_hash_bytes;
    index.block_digest_bytes = format.block_digest_bytes;
    index.chunks_per_digest = format.chunks_per_digest;
    made.blocks.assign(kBlocksHeaderSize, '\0');  // written once the chunks are known
  }
  // Eight bytes of each chunk's SHA-256 first: how many to keep depends on how many chunks there are.
  std::vector<std::uint64_t> hashes;
  error = scan_chunk_batches(format.chunking, source, [&](std::span<const ChunkView> batch) {
    const std::size_t first_chunk = hashes.size();
    hashes.resize(first_chunk + batch.size());
    // Where each chunk's block hashes go: they are written in place, by whichever thread hashes it.
    std::vector<std::size_t> blocks_at(batch.size() + 1, made.blocks.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::size_t blocks = with_blocks ? (batch[i].bytes.size() + format.block_size - 1) / format.block_size : 0;
      blocks_at[i + 1] = blocks_at[i] + blocks * format.block_hash_bytes;
    }
    made.blocks.resize(blocks_at.back());
    const auto hash_share = [&](std::size_t share) {
      for (std::size_t i = share; i < batch.size(); i += workers) {
        const std::span<const unsigned char> chunk = batch[i].bytes;
        hashes[first_chunk + i] = chunk_hash(chunk, kMostHashBytes);
        char* out = made.blocks.data() + blocks_at[i];
        for (std::size_t at = 0; at < chunk.size() && with_blocks; at += format.block_size) {
          const std::uint32_t hash = block_hash(chunk.subspan(at, std::min<std::size_t>(format.block_size, chunk.size() - at)),
                                                format.block_hash_bytes);
          for (unsigned b = format.block_hash_bytes; b-- > 0;) *out++ = static_cast<char>((hash >> (8 * b)) & 0xff);
        }
      }
    };
    run_workers(std::min<std::size_t>(workers, batch.size()), hash_share);
    for (const ChunkView& chunk : batch) {
      index.chunks.push_back({.length = static_cast<std::uint32_t>(chunk.bytes.size()), .hash = 0});
      index.file_size += chunk.bytes.size();
    }
    return true;
  });
  if (error) return std::nullopt;
  index.hash_bytes = format.hash_bytes != 0 ? format.hash_bytes : hash_bytes_for(index.chunks.size());
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    index.chunks[i].hash = hashes[i] >> (8 * (kMostHashBytes - index.hash_bytes));
  }
  if (with_blocks) {
    std::string header;
    header += kBlocksMagic;
    header += static_cast<char>(kBlocksVersion);
    header += static_cast<char>(index.block_hash_bytes);
    put(header, 0, 2);
    put(header, index.block_size, 4);
    put(header, index.chunks.size(), 8);
    put(header, index.file_size, 8);
    made.blocks.replace(0, kBlocksHeaderSize, header);
    const std::vector<std::uint64_t> first = first_blocks(index);
    for (std::size_t group = 0; group < index.chunks.size(); group += index.chunks_per_digest) {
      const std::size_t end = std::min<std::size_t>(group + index.chunks_per_digest, index.chunks.size());
      index.block_digests += block_digest(
          std::string_view(made.blocks).substr(kBlocksHeaderSize + first[group] * index.block_hash_bytes,
                                               (first[end] - first[group]) * index.block_hash_bytes),
          index.block_digest_bytes);
    }
  }
  return made;
}

IndexedFile index_bytes(std::span<const unsigned char> bytes, const IndexFormat& format) {
  std::error_code error;
  auto made = index_source(
      format,
      [&](std::span<unsigned char> into, std::error_code&) {
        const std::size_t count = std::min(into.size(), bytes.size());
        std::copy_n(bytes.begin(), count, into.begin());
        bytes = bytes.subspan(count);
        return count;
      },
      error);
  return made ? std::move(*made) : IndexedFile{};
}

ChunkIndex index_bytes(std::span<const unsigned char> bytes, const ChunkingParameters& chunking) {
  IndexFormat format = kDefaultFormat;
  format.chunking = chunking;
  return index_bytes(bytes, format).index;
}

std::optional<IndexedFile> index_file(const std::filesystem::path& path, const IndexFormat& format,
                                      std::error_code& error) {
  native::InputFile file = native::InputFile::open(path, error);
  if (error) return std::nullopt;
  return index_source(
      format, [&](std::span<unsigned char> into, std::error_code& read_error) { return file.read(into, read_error); },
      error);
}

std::optional<ChunkIndex> index_file(const std::filesystem::path& path, const ChunkingParameters& chunking,
                                     std::error_code& error) {
  IndexFormat format = kDefaultFormat;
  format.chunking = chunking;
  auto made = index_file(path, format, error);
  if (!made) return std::nullopt;
  return std::move(made->index);
}

std::optional<std::string> write_blocks(const std::filesystem::path& file, const ChunkIndex& index,
                                        std::error_code& error) {
  if (index.block_size == 0) {
    error = std::make_error_code(std::errc::invalid_argument);
    return std::nullopt;
  }
  auto made = index_file(file, format_of(index), error);
  if (!made) return std::nullopt;
  if (made->index.chunks != index.chunks || made->index.block_digests != index.block_digests) {
    error = std::make_error_code(std::errc::io_error);  // the file is not the index's
    return std::nullopt;
  }
  return std::move(made->blocks);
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

std::string block_digest(std::string_view group_hashes, unsigned digest_bytes) {
  const Sha256::Digest digest =
      Sha256::of({reinterpret_cast<const unsigned char*>(group_hashes.data()), group_hashes.size()});
  return {reinterpret_cast<const char*>(digest.data()), std::min<std::size_t>(digest_bytes, digest.size())};
}

std::string check_blocks_header(std::string_view header, const ChunkIndex& index) {
  if (header.size() < kBlocksHeaderSize || header.substr(0, 4) != kBlocksMagic) return "not a block hash file";
  const auto* bytes = reinterpret_cast<const unsigned char*>(header.data());
  if (bytes[4] != kBlocksVersion) return "block hash file version " + std::to_string(bytes[4]) + " is unknown";
  if (bytes[5] != index.block_hash_bytes || get(bytes + 8, 4) != index.block_size ||
      get(bytes + 12, 8) != index.chunks.size() || get(bytes + 20, 8) != index.file_size) {
    return "the block hash file is not the index's";
  }
  return {};
}

std::string check_blocks(std::string_view blocks, const ChunkIndex& index) {
  if (index.block_size == 0) return "the index has no block hashes";
  if (std::string why = check_blocks_header(blocks, index); !why.empty()) return why;
  const std::vector<std::uint64_t> first = first_blocks(index);
  const std::uint64_t length = kBlocksHeaderSize + first.back() * index.block_hash_bytes;
  if (blocks.size() != length) {
    return "the block hash file is " + std::to_string(blocks.size()) + " bytes, not the index's " + std::to_string(length);
  }
  for (std::size_t group = 0, digest = 0; group < index.chunks.size(); group += index.chunks_per_digest, ++digest) {
    const std::size_t end = std::min<std::size_t>(group + index.chunks_per_digest, index.chunks.size());
    const std::string_view slice = blocks.substr(static_cast<std::size_t>(kBlocksHeaderSize + first[group] * index.block_hash_bytes),
                                                 static_cast<std::size_t>((first[end] - first[group]) * index.block_hash_bytes));
    if (block_digest(slice, index.block_digest_bytes) !=
        std::string_view(index.block_digests).substr(digest * index.block_digest_bytes, index.block_digest_bytes)) {
      return "the block hashes of chunks " + std::to_string(group) + " to " + std::to_string(end - 1) +
             " do not have the index's digest";
    }
  }
  return {};
}

std::uint64_t index_size_bound(std::uint64_t file_size, const ChunkingParameters& parameters) {
  const std::uint64_t chunks = file_size / std::max<std::uint32_t>(parameters.min_size, 1) + 1;
  return kIndexHeaderSize +
         chunks * (length_bytes_for(std::max<std::uint32_t>(parameters.max_size, 2)) + kMostHashBytes + kMostBlockDigestBytes);
}

}  // namespace duskmire::update::delta
