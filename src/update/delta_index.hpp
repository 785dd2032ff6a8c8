// The chunk index of a client file: how the operator's copy is cut into content-defined chunks,
// each with its length and a truncated SHA-256. A launcher that holds an older copy cuts it the
// same way and keeps every chunk whose length and hash it finds in the index (docs/delta-updates.md
// has the format byte by byte).
//
// The index comes from the network, so it is read by a bounded reader: its size is checked
// against a bound before anything else, and every field against what the others allow.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/delta_chunker.hpp"

namespace duskmire::update::delta {

struct Chunk {
  std::uint32_t length = 0;
  // The first hash_bytes bytes of the chunk's SHA-256, big-endian, in the low bytes.
  std::uint64_t hash = 0;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct ChunkIndex {
  ChunkingParameters chunking;
  unsigned hash_bytes = 8;  // 4 to 8
  std::uint64_t file_size = 0;
  std::vector<Chunk> chunks;  // in file order; their lengths add up to file_size
  // The block hashes beside the index (its .blocks file): each chunk cut into blocks of this size
  // from its start (the last one shorter), each with block_hash_bytes of its SHA-256. 0: none.
  std::uint32_t block_size = 0;
  unsigned block_hash_bytes = 0;
  // What makes the .blocks file as trustworthy as the index, which the manifest signs: for each
  // group of chunks_per_digest chunks in order (the last group may be smaller), the first
  // block_digest_bytes bytes of the SHA-256 of the group's block hashes, as the .blocks file holds
  // them, one after the other. A launcher uses no block hash of a group whose slice of the .blocks
  // file does not have its digest. Empty, and both 0, without block hashes.
  unsigned block_digest_bytes = 0;
  std::uint32_t chunks_per_digest = 0;
  std::string block_digests;
};

// How an index is made: the chunking and the widths of what it keeps. A hash width of 0 takes the
// fewest bytes for the chunk count (hash_bytes_for).
struct IndexFormat {
  ChunkingParameters chunking;
  unsigned hash_bytes = 0;
  std::uint32_t block_size = 0;  // 0: no block hashes
  unsigned block_hash_bytes = 0;
  unsigned block_digest_bytes = 0;
  std::uint32_t chunks_per_digest = 0;
};

inline constexpr std::size_t kIndexHeaderSize = 44;
inline constexpr std::size_t kBlocksHeaderSize = 28;
// What the operator's tool writes: blocks this small make a change inside a chunk cost about one
// block on each side of it rather than the whole chunk; their hashes are fetched only for the
// chunks a launcher misses (docs/delta-updates.md).
inline constexpr std::uint32_t kDefaultBlockSize = 512;
inline constexpr unsigned kDefaultBlockHashBytes = 4;
inline constexpr unsigned kFewestHashBytes = 4;
inline constexpr unsigned kMostHashBytes = 8;
// A block hash digest must withstand a forger who looks for other block hashes with the same
// digest (a second preimage): 16 bytes of SHA-256 take about 2^128 tries, as much as forging the
// manifest's Ed25519 signature (docs/delta-updates.md has the reasoning).
inline constexpr unsigned kFewestBlockDigestBytes = 16;
inline constexpr unsigned kMostBlockDigestBytes = 32;
// Chunks per digest, chosen by measurement: a group costs one digest in the index, and a launcher
// that lacks one of its chunks fetches the whole group's block hashes to check them.
inline constexpr std::uint32_t kDefaultChunksPerDigest = 4;
// At most this many: a launcher fetches a whole group's block hashes for one chunk it lacks.
inline constexpr std::uint32_t kMostChunksPerDigest = 256;

inline constexpr IndexFormat kDefaultFormat{.chunking = kDefaultChunking,
                                            .hash_bytes = 0,
                                            .block_size = kDefaultBlockSize,
                                            .block_hash_bytes = kDefaultBlockHashBytes,
                                            .block_digest_bytes = kFewestBlockDigestBytes,
                                            .chunks_per_digest = kDefaultChunksPerDigest};

// The format an index was made in: what remaking it from the same bytes takes.
[[nodiscard]] IndexFormat format_of(const ChunkIndex& index);

// How many bytes of each chunk's SHA-256 an index of `chunks` chunks keeps: enough that an old
// file of about as many chunks makes a false match (a chunk taken for one it is not) less likely
// than 1 in 2^24 per file updated; a false match costs one whole-file download, since the whole
// file is checked after assembly.
[[nodiscard]] unsigned hash_bytes_for(std::size_t chunks);

// The truncated SHA-256 of a chunk, as the index keeps it.
[[nodiscard]] std::uint64_t chunk_hash(std::span<const unsigned char> chunk, unsigned hash_bytes);

// The index in its binary form.
[[nodiscard]] std::string write_index(const ChunkIndex& index);

struct IndexReading {
  std::optional<ChunkIndex> index;
  std::string error;  // why there is none: what is wrong, in words
};
// Reads an index that may be at most `size_bound` bytes long. Every departure from the format is an
// error: over the bound, a truncated or trailing byte, an unknown version or chunker, unusable
// parameters, a length outside the chunker's bounds, lengths that do not add up to the file size.
[[nodiscard]] IndexReading read_index(std::string_view bytes, std::uint64_t size_bound);

// An index and its .blocks file, made from one read of the file.
struct IndexedFile {
  ChunkIndex index;
  std::string blocks;  // empty without block hashes
};

// Reads everything `source` gives once, front to back, and makes its index and block hashes: a
// caller that needs other hashes of the same bytes (the file's CRC-32 and SHA-256) takes them in
// its source as it reads, so that all of them describe the same bytes. The chunks' and blocks'
// SHA-256 are computed on `workers` threads. Nothing and `error` when the source fails, or when the
// format is unusable (invalid_argument).
[[nodiscard]] std::optional<IndexedFile> index_source(const IndexFormat& format, const ChunkSource& source,
                                                      std::error_code& error, unsigned workers = 1);

// The index of `bytes` made in `format`.
[[nodiscard]] IndexedFile index_bytes(std::span<const unsigned char> bytes, const IndexFormat& format = kDefaultFormat);
// The index of a file, read once from front to back; nothing and `error` when it cannot be read.
[[nodiscard]] std::optional<IndexedFile> index_file(const std::filesystem::path& path, const IndexFormat& format,
                                                    std::error_code& error);

// The same in the default format but cut with `chunking`, for callers that want the index alone.
[[nodiscard]] ChunkIndex index_bytes(std::span<const unsigned char> bytes, const ChunkingParameters& chunking);
[[nodiscard]] std::optional<ChunkIndex> index_file(const std::filesystem::path& path, const ChunkingParameters& chunking,
                                                   std::error_code& error);
// The .blocks file of `file` as `index` (the index of that very file) describes it, from another
// read of the file; io_error when the file is no longer the one the index describes.
[[nodiscard]] std::optional<std::string> write_blocks(const std::filesystem::path& file, const ChunkIndex& index,
                                                      std::error_code& error);

// The first block's number of each chunk in the .blocks file, and the total last.
[[nodiscard]] std::vector<std::uint64_t> first_blocks(const ChunkIndex& index);
// The truncated SHA-256 of a block, as the .blocks file keeps it.
[[nodiscard]] std::uint32_t block_hash(std::span<const unsigned char> block, unsigned hash_bytes);
// The digest of one group's block hashes (the bytes of the .blocks file that hold them), as the
// index keeps it: block_digest_bytes of their SHA-256.
[[nodiscard]] std::string block_digest(std::string_view group_hashes, unsigned digest_bytes);
// Whether a .blocks file's header (its first kBlocksHeaderSize bytes) belongs to `index`: an
// error in words when not.
[[nodiscard]] std::string check_blocks_header(std::string_view header, const ChunkIndex& index);
// Whether `blocks` is the whole .blocks file of `index`: its header, its length and every group's
// digest. An error in words when not.
[[nodiscard]] std::string check_blocks(std::string_view blocks, const ChunkIndex& index);

// A reasonable bound for the index of a file of `file_size` bytes: what an index of chunks at the
// smallest size allowed would take, with the widest hashes and a widest digest for every chunk.
[[nodiscard]] std::uint64_t index_size_bound(std::uint64_t file_size, const ChunkingParameters& parameters);

}  // namespace duskmire::update::delta
