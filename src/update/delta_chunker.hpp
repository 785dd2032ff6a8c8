// Content-defined chunks (FastCDC: a gear hash with normalized chunking). A cut point depends only
// on the bytes just before it, so an insertion or a deletion moves the cuts near it and leaves the
// others where they were, shifted with the content: the chunks after a change are found again.
//
// Both sides must cut alike: the operator's index records the parameters it was made with, and a
// launcher chunks its old file with those, never with its own defaults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <system_error>

namespace duskmire::update::delta {

struct ChunkingParameters {
  std::uint32_t min_size = 0;      // no cut before this many bytes (but a file's last chunk may be shorter)
  std::uint32_t average_size = 0;  // a power of two: where the stricter mask gives way to the looser one
  std::uint32_t max_size = 0;      // a cut here at the latest
  friend bool operator==(const ChunkingParameters&, const ChunkingParameters&) = default;
};

// What the operator's tool writes by default; chosen by measurement (docs/delta-updates.md).
inline constexpr ChunkingParameters kDefaultChunking{.min_size = 4096, .average_size = 16384, .max_size = 65536};

// The largest chunk any index may ask for: bounds the scan's buffer and every length in an index.
inline constexpr std::uint32_t kLargestChunk = std::uint32_t{1} << 24;

// Whether a reader may cut with these: 64 <= min < average < max <= kLargestChunk, average a power
// of two.
[[nodiscard]] bool usable(const ChunkingParameters& parameters);

// The length of the chunk that begins at bytes[0]: its cut point, at most max_size. When `bytes`
// is shorter than max_size and holds no cut point, its whole length; a caller that is not at the
// end of its data gives at least max_size bytes.
[[nodiscard]] std::size_t cut_point(const ChunkingParameters& parameters, std::span<const unsigned char> bytes);

// Reads on into `into` from where the last read ended; 0 at the end. An error ends the scan.
using ChunkSource = std::function<std::size_t(std::span<unsigned char> into, std::error_code& error)>;
// Sees each chunk in order, with its offset; false ends the scan early (not an error).
using ChunkVisitor = std::function<bool(std::uint64_t offset, std::span<const unsigned char> chunk)>;

// Cuts everything `source` gives into chunks, in a buffer of a few times max_size: never the
// whole data at once.
std::error_code scan_chunks(const ChunkingParameters& parameters, const ChunkSource& source,
                            const ChunkVisitor& visit);

struct ChunkView {
  std::uint64_t offset = 0;
  std::span<const unsigned char> bytes;
};
// The same cuts, handed over a buffer's worth at a time (several MiB of chunks), so that the
// caller can hash them on several threads; the views hold only until the visitor returns.
using ChunkBatchVisitor = std::function<bool(std::span<const ChunkView> chunks)>;
std::error_code scan_chunk_batches(const ChunkingParameters& parameters, const ChunkSource& source,
                                   const ChunkBatchVisitor& visit);

}  // namespace duskmire::update::delta
