// A chunk index comes from the download server. Reading must never crash or read past the
// bytes, must hold to its bound, and what it accepts must add up, carry a digest for every group of
// block hashes, and be written back the same.
#include "invariant.hpp"
#include "update/delta_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace duskmire::update::delta;
  const std::string_view bytes = duskmire::fuzz::as_text(data, size);
  const auto reading = read_index(bytes, 1 << 20);
  if (!reading.index) {
    FUZZ_EXPECT(!reading.error.empty());
    return 0;
  }
  const ChunkIndex& index = *reading.index;
  FUZZ_EXPECT(usable(index.chunking));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    FUZZ_EXPECT(index.chunks[i].length <= index.chunking.max_size);
    FUZZ_EXPECT(index.chunks[i].length >= 1);
    if (i + 1 < index.chunks.size()) FUZZ_EXPECT(index.chunks[i].length >= index.chunking.min_size);
    total += index.chunks[i].length;
  }
  FUZZ_EXPECT(total == index.file_size);
  // Block hashes come only with digests wide enough to vouch for them, one per group of chunks.
  if (index.block_size != 0) {
    FUZZ_EXPECT(index.block_digest_bytes >= kFewestBlockDigestBytes && index.block_digest_bytes <= kMostBlockDigestBytes);
    FUZZ_EXPECT(index.chunks_per_digest >= 1 && index.chunks_per_digest <= kMostChunksPerDigest);
    const std::size_t groups = (index.chunks.size() + index.chunks_per_digest - 1) / index.chunks_per_digest;
    FUZZ_EXPECT(index.block_digests.size() == groups * index.block_digest_bytes);
    // Whatever a .blocks file holds, its check ends with a verdict; these bytes are no .blocks file.
    FUZZ_EXPECT(!check_blocks(bytes, index).empty());
  } else {
    FUZZ_EXPECT(index.block_digests.empty() && index.block_digest_bytes == 0 && index.chunks_per_digest == 0);
  }
  FUZZ_EXPECT(write_index(index) == bytes);
  // A bound one byte short refuses it.
  if (size > 0) FUZZ_EXPECT(!read_index(bytes, size - 1).index);
  return 0;
}
