#include "update/delta_apply.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/launcher_log.hpp"
#include "net/range_reply.hpp"
#include "update/file_digest.hpp"
#include "update/file_hash.hpp"
#include "update/native_file.hpp"
#include "update/sha256.hpp"
#include "update/workers.hpp"

namespace duskmire::update::delta {

namespace {

constexpr std::uint64_t kNoSource = std::numeric_limits<std::uint64_t>::max();
// Kept bytes are copied from the old file in runs of up to this much.
constexpr std::size_t kCopySize = std::size_t{1} << 20;

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The strong validator of a reply, for If-Range: a weak ETag may not be used there.
std::string validator_of(const net::ReplyHeaders& headers) {
  if (!headers.etag.empty() && !headers.etag.starts_with("W/")) return headers.etag;
  return headers.last_modified;
}

// Whether the index has block hashes and a digest for every group of them: block hashes that no
// digest vouches for steer nothing (an index made in code may lack them; read_index refuses that).
bool vouched_block_hashes(const ChunkIndex& index) {
  if (index.block_size == 0 || index.chunks_per_digest == 0 || index.block_digest_bytes == 0) return false;
  const std::size_t groups = (index.chunks.size() + index.chunks_per_digest - 1) / index.chunks_per_digest;
  return index.block_digests.size() == groups * index.block_digest_bytes;
}

class Assembly {
 public:
  Assembly(net::HttpClient& http, const ChunkIndex& index, const ApplyRequest& request, AssemblyFile& temporary,
           const ApplyOptions& options)
      : http_(http), index_(index), request_(request), temporary_(temporary), options_(options),
        hashes_(request.sha256.has_value()), buffer_(new unsigned char[kCopySize]) {
    offsets_.reserve(index.chunks.size() + 1);
    std::uint64_t offset = 0;
    for (const Chunk& chunk : index.chunks) {
      offsets_.push_back(offset);
      offset += chunk.length;
    }
    offsets_.push_back(offset);
    source_.assign(index.chunks.size(), kNoSource);
    result_.validator = request.validator;
  }

  ApplyResult run() {
    if (request_.size && *request_.size != index_.file_size) {
      return whole("the index is for a file of " + std::to_string(index_.file_size) + " bytes, the manifest's of " +
                   std::to_string(*request_.size));
    }
    if (std::string why = resume(); !why.empty()) return failed(std::move(why));
    scan_old_file();
    if (options_.stop.stop_requested()) return failed("stopped before anything was fetched, as asked");
    if (!request_.blocks_address.empty() && vouched_block_hashes(index_) && old_.is_open()) refine_with_blocks();
    build_segments();
    const std::vector<net::ByteSpan> missing = missing_spans();
    for (std::size_t first = 0; first < missing.size() && !taking_whole_;) {
      std::size_t end = first + 1;
      while (end < missing.size() &&
             net::range_header(std::span(missing).subspan(first, end + 1 - first)).size() <= options_.range_header_limit) {
        ++end;
      }
      const Fetch fetch = fetch_ranges(std::vector(missing.begin() + static_cast<std::ptrdiff_t>(first),
                                                   missing.begin() + static_cast<std::ptrdiff_t>(end)));
      if (fetch == Fetch::broken) return whole(range_error_);
      if (fetch == Fetch::failed) return failed(transfer_error_);
      first = end;
    }
    if (!taking_whole_) {
      if (std::string why = copy_kept_until(index_.file_size); !why.empty()) return failed(std::move(why));
    }
    if (std::string why = check(); !why.empty()) {
      if (taking_whole_) return discarded("the whole file " + why);
      return whole("the assembled file " + why + " (a chunk taken for one it is not, or a file changed meanwhile)");
    }
    result_.outcome = taking_whole_ ? ApplyOutcome::fetched_whole : ApplyOutcome::assembled;
    return result_;
  }

 private:
  enum class Fetch { done, broken, failed };

  ApplyResult failed(std::string why) {
    log::error("delta of " + log::address(request_.address) + " failed: " + why);
    result_.outcome = ApplyOutcome::failed;
    result_.error = std::move(why);
    return result_;
  }

  // Fails with the temporary file emptied: it holds what is not the new file.
  ApplyResult discarded(std::string why) {
    if (temporary_.truncate(0)) result_.temporary_fault = true;
    return failed(std::move(why));
  }

  void report_progress() const {
    if (options_.progress) options_.progress(cursor_, index_.file_size);
  }

  std::string write(std::span<const unsigned char> bytes) {
    if (const std::error_code error = temporary_.write_at(cursor_, bytes)) {
      result_.temporary_fault = true;
      return "the temporary file cannot be written: " + error.message();
    }
    hashes_.take(bytes);
    cursor_ += bytes.size();
    result_.written += bytes.size();
    while (next_chunk_ < index_.chunks.size() && offsets_[next_chunk_ + 1] <= cursor_) ++next_chunk_;
    report_progress();
    if (options_.stop.stop_requested()) return "stopped after " + std::to_string(cursor_) + " bytes, as asked";
    return {};
  }

  // Goes on from a prefix of the new file an earlier run left: each whole chunk in the temporary
  // file is checked against the index, the first that differs and everything after it dropped.
  std::string resume() {
    std::error_code error;
    const std::uint64_t size = temporary_.size(error);
    if (error) {
      result_.temporary_fault = true;
      return "the temporary file cannot be read: " + error.message();
    }
    std::uint64_t verified = 0;
    std::vector<unsigned char> chunk;
    while (next_chunk_ < index_.chunks.size() && offsets_[next_chunk_ + 1] <= size) {
      const Chunk& expected = index_.chunks[next_chunk_];
      chunk.resize(expected.length);
      const std::size_t count = temporary_.read_at(verified, chunk, error);
      result_.temporary_read += count;
      if (error || count != chunk.size() || chunk_hash(chunk, index_.hash_bytes) != expected.hash) break;
      hashes_.take(chunk);
      verified += count;
      ++next_chunk_;
    }
    if (size > 0 && verified == 0) {
      log::info("delta of " + log::address(request_.address) + ": the temporary file's " + std::to_string(size) +
                " bytes are no prefix of the new file; dropped");
    } else if (verified > 0) {
      log::info("delta of " + log::address(request_.address) + ": going on after " + std::to_string(verified) +
                " bytes already assembled");
    }
    if (verified != size) {
      if (const std::error_code cut = temporary_.truncate(verified)) {
        result_.temporary_fault = true;
        return "the temporary file cannot be cut: " + cut.message();
      }
    }
    // A validator belongs to the prefix it came with; with nothing kept it guards nothing.
    if (verified == 0) result_.validator.clear();
    cursor_ = verified;
    result_.resumed = verified;
    report_progress();
    return {};
  }

  // Reads the old file once, cut as the index was, and notes for every chunk still needed where
  // the old file holds it.
  void scan_old_file() {
    if (!request_.old_file || next_chunk_ == index_.chunks.size()) return;
    std::error_code error;
    old_ = request_.folder != nullptr ? request_.folder->open_file(*request_.old_file, error)
                                      : native::InputFile::open(*request_.old_file, error);
    if (error) {
      old_ = native::InputFile();
      return;  // no old file to take from: everything is fetched
    }
    // Chunks still needed, by hash and length; chunks with the same content are chained.
    std::unordered_map<std::uint64_t, std::uint32_t> first_with;
    std::vector<std::uint32_t> next_with(index_.chunks.size(), UINT32_MAX);
    first_with.reserve(index_.chunks.size() - next_chunk_);
    std::vector<bool> length_used(index_.chunking.max_size + 1, false);
    for (std::size_t i = index_.chunks.size(); i-- > next_chunk_;) {
      const Chunk& chunk = index_.chunks[i];
      const std::uint64_t key = chunk.hash ^ (std::uint64_t{chunk.length} * 0x9e3779b97f4a7c15);
      const auto [at, inserted] = first_with.try_emplace(key, static_cast<std::uint32_t>(i));
      if (!inserted) {
        next_with[i] = at->second;
        at->second = static_cast<std::uint32_t>(i);
      }
      length_used[chunk.length] = true;
    }
    const auto read = [this](std::span<unsigned char> into, std::error_code& read_error) {
      const std::size_t count = old_.read(into, read_error);
      result_.old_read += count;
      return count;
    };
    const unsigned workers = hash_workers();
    std::vector<std::uint64_t> hashes;
    const std::error_code scan_error = scan_chunk_batches(index_.chunking, read, [&](std::span<const ChunkView> chunks) {
      // SHA-256 is the scan's cost: each batch's chunks are hashed on every core, the lookups
      // done here after. A length the new file has no chunk of needs no hash.
      if (options_.stop.stop_requested()) return false;
      hashes.assign(chunks.size(), 0);
      const auto hash_share = [&](std::size_t share) {
        for (std::size_t i = share; i < chunks.size(); i += workers) {
          const std::size_t length = chunks[i].bytes.size();
          if (length < length_used.size() && length_used[length]) hashes[i] = chunk_hash(chunks[i].bytes, index_.hash_bytes);
        }
      };
      run_workers(std::min<std::size_t>(workers, chunks.size()), hash_share);
      for (std::size_t i = 0; i < chunks.size(); ++i) {
        const std::size_t length = chunks[i].bytes.size();
        if (length >= length_used.size() || !length_used[length]) continue;
        const auto found = first_with.find(hashes[i] ^ (std::uint64_t{length} * 0x9e3779b97f4a7c15));
        if (found == first_with.end()) continue;
        for (std::uint32_t c = found->second; c != UINT32_MAX; c = next_with[c]) {
          if (index_.chunks[c].length == length && index_.chunks[c].hash == hashes[i] && source_[c] == kNoSource) {
            source_[c] = chunks[i].offset;
          }
        }
        first_with.erase(found);  // every chunk with this content has its source now
      }
      return true;
    });
    if (!scan_error) old_size_ = result_.old_read;
    if (scan_error) {
      // What was found before the error is as good as ever; the rest is fetched.
      log::warning("delta of " + log::address(request_.address) + ": the old file could not be read to its end: " +
                   scan_error.message());
    }
  }

  // Adds a piece of the new file to the plan, joined to the one before when both are to be fetched,
  // or both kept from neighbouring places of the old file.
  void add_segment(std::uint64_t offset, std::uint64_t length, std::uint64_t source) {
    if (!segments_.empty()) {
      Segment& last = segments_.back();
      const bool both_fetched = last.source == kNoSource && source == kNoSource;
      const bool side_by_side = last.source != kNoSource && source != kNoSource && last.source + last.length == source;
      if (last.offset + last.length == offset && (both_fetched || side_by_side)) {
        last.length += length;
        return;
      }
    }
    segments_.push_back({offset, length, source});
  }

  // The plan from the cursor on: each chunk kept whole, fetched whole, or block by block as the
  // block hashes found its blocks.
  void build_segments() {
    for (std::size_t i = next_chunk_; i < index_.chunks.size(); ++i) {
      const auto blocks = block_sources_.find(i);
      if (blocks == block_sources_.end()) {
        add_segment(offsets_[i], index_.chunks[i].length, source_[i]);
        continue;
      }
      for (std::size_t k = 0; k < blocks->second.size(); ++k) {
        const std::uint64_t begin = offsets_[i] + k * index_.block_size;
        add_segment(begin, std::min<std::uint64_t>(index_.block_size, offsets_[i + 1] - begin), blocks->second[k]);
      }
    }
  }

  // The spans still to fetch, in order, joined where the gap between them is small.
  [[nodiscard]] std::vector<net::ByteSpan> missing_spans() const {
    std::vector<net::ByteSpan> spans;
    for (const Segment& segment : segments_) {
      if (segment.source != kNoSource) continue;
      const std::uint64_t end = segment.offset + segment.length;
      if (!spans.empty() && segment.offset - spans.back().end() <= options_.coalesce_gap) {
        spans.back().length = end - spans.back().offset;
      } else {
        spans.push_back({segment.offset, segment.length});
      }
    }
    return spans;
  }

  // For the chunks the old file lacks, fetches their block hashes and looks for each block where
  // the old file would hold it if the change left it in place: at its distance from the kept chunk
  // before the run of lacking chunks, or from the kept chunk after it.
  void refine_with_blocks() {
    const std::size_t count = index_.chunks.size();
    struct Run {
      std::size_t first = 0;
      std::size_t end = 0;
      std::optional<std::uint64_t> left;   // where the old file goes on after the kept chunk before
      std::optional<std::uint64_t> right;  // where the kept chunk after begins in the old file
    };
    std::vector<Run> runs;
    std::vector<std::size_t> chosen;
    std::uint64_t missing = 0;
    for (std::size_t i = next_chunk_; i < count;) {
      if (source_[i] != kNoSource) {
        ++i;
        continue;
      }
      Run run{.first = i};
      while (i < count && source_[i] == kNoSource) ++i;
      run.end = i;
      if (run.first == 0) {
        run.left = 0;
      } else if (run.first > next_chunk_) {
        run.left = source_[run.first - 1] + index_.chunks[run.first - 1].length;
      }
      if (run.end == count) {
        if (old_size_) run.right = *old_size_;
      } else {
        run.right = source_[run.end];
      }
      if (!run.left && !run.right) continue;
      // Every chunk of the run: the chunks after a change are often lost too, until the cuts fall
      // in their old places again, and those hold old blocks at the right anchor's distance.
      for (std::size_t c = run.first; c < run.end; ++c) chosen.push_back(c);
      missing += offsets_[run.end] - offsets_[run.first];
      runs.push_back(run);
    }
    // The hashes cost about 0.8 % of the bytes they cover: not worth it for a file that is mostly new.
    if (chosen.empty() || missing > index_.file_size / 2) return;
    const std::vector<std::uint64_t> first = first_blocks(index_);
    const unsigned hash_bytes = index_.block_hash_bytes;
    const std::size_t per_digest = index_.chunks_per_digest;
    // Whole groups of chunks, since only a group's block hashes together can be checked against
    // the digest the index (signed with the manifest) holds for them.
    std::vector<std::size_t> groups;
    for (const std::size_t c : chosen) {
      if (groups.empty() || groups.back() != c / per_digest) groups.push_back(c / per_digest);
    }
    const auto group_span = [&](std::size_t group) {
      const std::size_t begin = group * per_digest;
      const std::size_t end = std::min(begin + per_digest, count);
      return net::ByteSpan{kBlocksHeaderSize + first[begin] * hash_bytes, (first[end] - first[begin]) * hash_bytes};
    };
    // What to ask of the .blocks file: each span is placed in `received` at `at`.
    std::vector<net::ByteSpan> spans;
    for (const std::size_t group : groups) {
      const net::ByteSpan span = group_span(group);
      // Hashes a few bytes apart come in one range: cheaper than another entry and part header.
      if (!spans.empty() && span.offset - spans.back().end() <= options_.coalesce_gap / 2) {
        spans.back().length = span.end() - spans.back().offset;
      } else {
        spans.push_back(span);
      }
    }
    std::vector<std::uint64_t> at;
    std::uint64_t total = 0;
    for (const auto& span : spans) {
      at.push_back(total);
      total += span.length;
    }
    std::string received(static_cast<std::size_t>(total), '\0');
    std::string why;
    // As many spans to a request as its Range header holds.
    for (std::size_t group = 0; group < spans.size() && why.empty();) {
      std::size_t end = group + 1;
      while (end < spans.size() &&
             net::range_header(std::span(spans).subspan(group, end + 1 - group)).size() <= options_.range_header_limit) {
        ++end;
      }
      const std::vector<net::ByteSpan> asked(spans.begin() + static_cast<std::ptrdiff_t>(group),
                                             spans.begin() + static_cast<std::ptrdiff_t>(end));
      std::uint64_t asked_bytes = 0;
      for (const auto& span : asked) asked_bytes += span.length;
      net::RangeReplyReader reader(asked, kBlocksHeaderSize + first.back() * hash_bytes);
      net::HttpClient::GetOptions get;
      get.range = net::range_header(asked);
      // The parts and their headers; a server that sends the whole file instead is refused at once.
      get.body_limit = static_cast<std::size_t>(asked_bytes + asked.size() * 256 + 4096);
      get.on_reply = [&](const net::ReplyHeaders& headers) {
        why = reader.begin(headers);
        if (why.empty() && reader.kind() != net::RangeReplyReader::Kind::parts) why = "the server sent it whole";
        return why.empty();
      };
      ++result_.requests;
      std::size_t span = group;
      const auto outcome = http_.get(
          request_.blocks_address,
          [&](std::string_view piece) {
            result_.fetched += piece.size();
            why = reader.take(piece, [&](std::uint64_t offset, std::string_view bytes) -> std::string {
              while (span < end && spans[span].end() <= offset) ++span;
              if (span == end) return "a part is not among the ranges asked";
              std::copy(bytes.begin(), bytes.end(),
                        received.begin() + static_cast<std::ptrdiff_t>(at[span] + offset - spans[span].offset));
              return {};
            });
            return why.empty();
          },
          get);
      if (why.empty() && !outcome.ok()) why = outcome.error;
      if (why.empty()) why = reader.finish();
      group = end;
    }
    if (!why.empty()) {
      log::info("delta of " + log::address(request_.address) + ": no block hashes (" + why + "); whole chunks are fetched");
      return;
    }
    // Where a byte of the .blocks file is in `received`; spans in order, asked in order.
    std::size_t span_of = 0;
    const auto received_at = [&](std::uint64_t offset) {
      while (spans[span_of].end() <= offset) ++span_of;
      return static_cast<std::size_t>(at[span_of] + (offset - spans[span_of].offset));
    };
    // Each group's hashes are used only when they have the index's digest: the .blocks file is no
    // part of what the manifest signs, its digests are.
    std::vector<std::size_t> refused_groups;
    std::vector<const char*> hashes_of_group(groups.size(), nullptr);
    for (std::size_t g = 0; g < groups.size(); ++g) {
      const net::ByteSpan span = group_span(groups[g]);
      const char* const hashes = received.data() + received_at(span.offset);
      const std::string_view expected =
          std::string_view(index_.block_digests).substr(groups[g] * index_.block_digest_bytes, index_.block_digest_bytes);
      if (block_digest({hashes, static_cast<std::size_t>(span.length)}, index_.block_digest_bytes) == expected) {
        hashes_of_group[g] = hashes;
      } else {
        refused_groups.push_back(groups[g]);
      }
    }
    if (!refused_groups.empty()) {
      const std::size_t first_chunk = refused_groups.front() * per_digest;
      log::warning("delta of " + log::address(request_.address) + ": the block hashes of " +
                   std::to_string(refused_groups.size()) + " of " + std::to_string(groups.size()) +
                   " groups of chunks from " + log::address(request_.blocks_address) +
                   " do not have the index's digest (the first: chunks " + std::to_string(first_chunk) + " to " +
                   std::to_string(std::min(first_chunk + per_digest, count) - 1) + "); those chunks are fetched whole");
    }
    std::vector<unsigned char> block(index_.block_size);
    std::size_t next = 0;
    std::size_t g = 0;
    for (const Run& run : runs) {
      while (next < chosen.size() && chosen[next] < run.end) {
        const std::size_t c = chosen[next++];
        while (groups[g] != c / per_digest) ++g;
        if (hashes_of_group[g] == nullptr) continue;  // refused: the chunk is fetched whole
        const char* hashes = hashes_of_group[g] + (first[c] - first[groups[g] * per_digest]) * hash_bytes;
        std::vector<std::uint64_t>& sources = block_sources_[c];
        sources.assign(first[c + 1] - first[c], kNoSource);
        for (std::size_t k = 0; k < sources.size(); ++k) {
          const std::uint64_t begin = offsets_[c] + k * index_.block_size;
          const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(index_.block_size, offsets_[c + 1] - begin));
          std::uint32_t expected = 0;
          for (unsigned b = 0; b < hash_bytes; ++b) {
            expected = (expected << 8) | static_cast<unsigned char>(hashes[k * hash_bytes + b]);
          }
          std::optional<std::uint64_t> candidates[2];
          if (run.left) candidates[0] = *run.left + (begin - offsets_[run.first]);
          if (run.right && *run.right >= offsets_[run.end] - begin) candidates[1] = *run.right - (offsets_[run.end] - begin);
          for (const auto& candidate : candidates) {
            if (!candidate || !old_size_ || *candidate + length > *old_size_) continue;
            if (!read_old(*candidate, {block.data(), length})) continue;
            if (block_hash({block.data(), length}, hash_bytes) == expected) {
              sources[k] = *candidate;
              break;
            }
          }
        }
      }
    }
  }

  bool read_old(std::uint64_t offset, std::span<unsigned char> into) {
    std::error_code error;
    old_.seek(offset, error);
    std::size_t count = 0;
    while (!error && count < into.size()) {
      const std::size_t got = old_.read(into.subspan(count), error);
      if (got == 0) break;
      count += got;
    }
    result_.old_read += count;
    return !error && count == into.size();
  }

  // Copies the kept bytes from the cursor up to `end` from the old file.
  std::string copy_kept_until(std::uint64_t end) {
    while (cursor_ < end) {
      while (segment_ < segments_.size() && segments_[segment_].offset + segments_[segment_].length <= cursor_) {
        ++segment_;
      }
      if (segment_ == segments_.size() || segments_[segment_].source == kNoSource) {
        return "the reply leaves out bytes at " + std::to_string(cursor_) + " that were asked for";
      }
      const Segment& segment = segments_[segment_];
      const std::uint64_t from = segment.source + (cursor_ - segment.offset);
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::min(segment.offset + segment.length, end) - cursor_, kCopySize));
      if (!read_old(from, {buffer_.get(), want})) return "the old file changed while it was being used";
      result_.kept += want;
      if (std::string why = write({buffer_.get(), want}); !why.empty()) return why;
    }
    return {};
  }

  // One request for `spans`: the parts are written in order, the kept bytes before each copied in.
  Fetch fetch_ranges(std::vector<net::ByteSpan> spans) {
    net::RangeReplyReader reader(spans, index_.file_size);
    std::string fault;  // a fault of ours while placing the bytes: not the reply's
    net::HttpClient::GetOptions get;
    get.pieces = net::HttpClient::Pieces::large;
    get.range = net::range_header(spans);
    get.if_range = result_.validator;
    get.on_reply = [&](const net::ReplyHeaders& headers) {
      if (std::string why = reader.begin(headers); !why.empty()) {
        range_error_ = why;
        return false;
      }
      if (result_.validator.empty()) result_.validator = validator_of(headers);
      if (reader.kind() == net::RangeReplyReader::Kind::whole) {
        // The server ignores Range, or the file is no longer the one the validator named: the
        // body is the whole file, and becomes it.
        log::info("delta of " + log::address(request_.address) + ": the server sent the whole file (status 200)");
        result_.validator = validator_of(headers);
        return start_over(fault);
      }
      return true;
    };
    ++result_.requests;
    const auto outcome = http_.get(
        request_.address,
        [&](std::string_view piece) {
          result_.fetched += piece.size();
          const std::string why = reader.take(piece, [&](std::uint64_t offset, std::string_view bytes) -> std::string {
            if (!taking_whole_) {
              if (std::string gap = copy_kept_until(offset); !gap.empty()) {
                fault = gap;
                return gap;
              }
            }
            if (offset != cursor_) return "bytes for " + std::to_string(offset) + " arrived at " + std::to_string(cursor_);
            if (std::string failure = write(as_bytes(bytes)); !failure.empty()) {
              fault = failure;
              return failure;
            }
            return {};
          });
          if (!why.empty() && fault.empty()) range_error_ = why;
          return why.empty();
        },
        get);
    if (!fault.empty()) {
      transfer_error_ = fault;
      return Fetch::failed;
    }
    if (!range_error_.empty()) return Fetch::broken;
    if (!outcome.ok()) {
      transfer_error_ = outcome.error;
      return Fetch::failed;
    }
    if (std::string why = reader.finish(); !why.empty()) {
      range_error_ = why;
      return Fetch::broken;
    }
    return Fetch::done;
  }

  // Forgets what the temporary file holds, to write the whole file into it from its start.
  bool start_over(std::string& fault) {
    if (const std::error_code error = temporary_.truncate(0)) {
      result_.temporary_fault = true;
      fault = "the temporary file cannot be cut: " + error.message();
      return false;
    }
    taking_whole_ = true;
    cursor_ = 0;
    next_chunk_ = 0;
    hashes_ = FileHashes(request_.sha256.has_value());
    result_.resumed = 0;
    result_.kept = 0;
    report_progress();
    return true;
  }

  // The whole new file is written: its size, CRC and SHA-256. Empty when all are right.
  std::string check() {
    if (cursor_ != index_.file_size) {
      return "is " + std::to_string(cursor_) + " bytes, not " + std::to_string(index_.file_size);
    }
    if (crc_text(hashes_.crc) != request_.crc) {
      return "has the CRC " + crc_text(hashes_.crc) + ", not " + request_.crc;
    }
    if (hashes_.sha) {
      const std::string sha = hex_text(hashes_.sha->digest());
      if (sha != *request_.sha256) return "has the SHA-256 " + sha + ", not " + *request_.sha256;
    }
    return {};
  }

  // Gives the delta up for one plain download of the whole file, checked the same way.
  ApplyResult whole(std::string why) {
    log::warning("delta of " + log::address(request_.address) + ": " + why + "; fetching the whole file");
    std::string fault;
    if (!start_over(fault)) return failed(fault);
    result_.error = why;
    bool overran = false;
    net::HttpClient::GetOptions get;
    get.pieces = net::HttpClient::Pieces::large;
    get.on_reply = [](const net::ReplyHeaders& headers) { return headers.status < 400; };
    ++result_.requests;
    const auto outcome = http_.get(
        request_.address,
        [&](std::string_view piece) {
          result_.fetched += piece.size();
          if (cursor_ + piece.size() > index_.file_size) {
            fault = "the whole file runs over the " + std::to_string(index_.file_size) + " bytes expected";
            overran = true;
            return false;
          }
          fault = write(as_bytes(piece));
          return fault.empty();
        },
        get);
    if (overran) return discarded(fault);
    if (!fault.empty()) return failed(fault);
    // An error page is no part of the file, whether or not it came whole.
    if (outcome.replied && outcome.status >= 400) {
      return discarded("the whole file's request got status " + std::to_string(outcome.status));
    }
    if (!outcome.ok()) return failed(outcome.error);
    result_.validator = validator_of(outcome.headers);
    if (std::string bad = check(); !bad.empty()) return discarded("the whole file " + bad);
    result_.outcome = ApplyOutcome::fetched_whole;
    return result_;
  }

  net::HttpClient& http_;
  const ChunkIndex& index_;
  const ApplyRequest& request_;
  AssemblyFile& temporary_;
  const ApplyOptions& options_;
  std::vector<std::uint64_t> offsets_;  // of each chunk, and the file's size last
  std::vector<std::uint64_t> source_;   // where the old file holds each chunk, or kNoSource
  // For chunks the old file lacks whole: where it holds each of their blocks, or kNoSource.
  std::unordered_map<std::size_t, std::vector<std::uint64_t>> block_sources_;
  struct Segment {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t source = kNoSource;  // where the old file holds it; kNoSource: to be fetched
  };
  std::vector<Segment> segments_;  // the plan from the cursor on, in order
  std::size_t segment_ = 0;        // the segment the cursor is in
  native::InputFile old_;
  std::optional<std::uint64_t> old_size_;  // once the scan has read the old file to its end
  FileHashes hashes_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t cursor_ = 0;     // the new file is written up to here
  std::size_t next_chunk_ = 0;   // the chunk the cursor is in
  bool taking_whole_ = false;
  std::string range_error_;
  std::string transfer_error_;
  ApplyResult result_;
};

}  // namespace

ApplyResult apply_delta(net::HttpClient& http, const ChunkIndex& index, const ApplyRequest& request,
                        AssemblyFile& temporary, const ApplyOptions& options) {
  return Assembly(http, index, request, temporary, options).run();
}

IndexFetch fetch_index(net::HttpClient& http, const std::string& address, const std::optional<std::string>& sha256,
                       std::uint64_t size_bound) {
  IndexFetch fetch;
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(size_bound, std::numeric_limits<std::size_t>::max()));
  const auto reply = http.get_text(address, limit);
  fetch.bytes = reply.body.size();
  if (reply.outcome.too_large) {
    fetch.error = "the index at " + log::address(address) + " is over its bound of " + std::to_string(size_bound) + " bytes";
  } else if (!reply.outcome.ok()) {
    fetch.error = reply.outcome.error;
  } else if (reply.outcome.status >= 400) {
    fetch.error = "the index at " + log::address(address) + " got status " + std::to_string(reply.outcome.status);
  } else if (sha256 && hex_text(Sha256::of(as_bytes(reply.body))) != *sha256) {
    fetch.error = "the index at " + log::address(address) + " is not the one the manifest names (its SHA-256 differs)";
  } else {
    IndexReading reading = read_index(reply.body, size_bound);
    if (reading.index) {
      fetch.index = std::move(reading.index);
    } else {
      fetch.error = "the index at " + log::address(address) + " is unreadable: " + reading.error;
    }
  }
  if (!fetch.error.empty()) log::warning(fetch.error);
  return fetch;
}

}  // namespace duskmire::update::delta
