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

// The index of `bytes` cut with `parameters`.
[[nodiscard]] ChunkIndex index_bytes(std::span<const unsigned char> bytes, const ChunkingParameters& parameters);
// The index of a file, read once from front to back; nothing and `error` when it cannot be read.
[[nodiscard]] std::optional<ChunkIndex> index_file(const std::filesystem::path& path,
                                                   const ChunkingParameters& parameters, std::error_code& error);

// The block hashes of `file`, cut as `index` says (the index of that very file, with block_size
// set): the .blocks file, written beside the index.
[[nodiscard]] std::optional<std::string> write_blocks(const std::filesystem::path& file, const ChunkIndex& index,
                                                      std::error_code& error);
// The first block's number of each chunk in the .blocks file, and the total last.
[[nodiscard]] std::vector<std::uint64_t> first_blocks(const ChunkIndex& index);
// The truncated SHA-256 of a block, as the .blocks file keeps it.
[[nodiscard]] std::uint32_t block_hash(std::span<const unsigned char> block, unsigned hash_bytes);
// Whether a .blocks file's header (its first kBlocksHeaderSize bytes) belongs to `index`: an
// error in words when not.
[[nodiscard]] std::string check_blocks_header(std::string_view header, const ChunkIndex& index);

// A reasonable bound for the index of a file of `file_size` bytes: what an index of chunks at the
// smallest size allowed would take, with the widest hashes.
[[nodiscard]] std::uint64_t index_size_bound(std::uint64_t file_size, const ChunkingParameters& parameters);

}  // namespace duskmire::update::delta
