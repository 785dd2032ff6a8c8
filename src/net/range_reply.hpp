// Replies to range requests, read strictly as they stream in: a 206 with one part (Content-Range)
// or with several (multipart/byteranges), or a 200 with the whole file when the server ignores
// Range or the If-Range validator no longer holds. Each fault is an error in words, never a byte
// put in a wrong place: a part that is not among the ranges asked, parts out of order or
// overlapping, a length that disagrees with its range, a broken boundary, an encoded body (a
// compressed part cannot be placed), a file whose size is not the one expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.hpp"

namespace duskmire::net {

// Bytes [offset, offset + length) of a file.
struct ByteSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  [[nodiscard]] std::uint64_t end() const { return offset + length; }
  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

// "bytes=0-99,200-299" for the spans, in their order.
[[nodiscard]] std::string range_header(std::span<const ByteSpan> spans);

// Where each part's bytes go; an error text ends the reading.
using PartBytes = std::function<std::string(std::uint64_t offset, std::string_view bytes)>;
// A part's Content-Range, once its headers are in; an error text refuses it.
using PartCheck = std::function<std::string(const ContentRange& range)>;

// A multipart/byteranges body, piece by piece as it arrives: the part headers are held (at most
// kPartHeaderLimit bytes each), the part bodies are passed on as they come, never held.
class ByterangesReader {
 public:
  static constexpr std::size_t kPartHeaderLimit = 4096;
  // Bytes allowed before the first boundary and after the last.
  static constexpr std::size_t kPaddingLimit = 4096;

  explicit ByterangesReader(std::string boundary);

  // An error text, also for every call after the first error; empty while all is well.
  std::string take(std::string_view piece, const PartCheck& check, const PartBytes& bytes);
  // The body has ended: an error unless it ended with the closing boundary.
  [[nodiscard]] std::string finish() const;
  [[nodiscard]] std::size_t parts() const { return parts_; }

 private:
  enum class State { preamble, part_headers, part_body, after_part, closed, failed };
  std::string fail(std::string why);
  std::string read_part_headers(const PartCheck& check);

  std::string delimiter_;  // "--" + boundary
  State state_ = State::preamble;
  std::string held_;       // bytes of a delimiter or part header not yet complete
  std::uint64_t next_offset_ = 0;
  std::uint64_t left_in_part_ = 0;
  std::size_t padding_ = 0;
  std::size_t parts_ = 0;
  std::string error_;
};

// The reply to one range request for spans of a file.
class RangeReplyReader {
 public:
  enum class Kind { none, parts, whole };

  // `asked`: ascending, apart. `file_size`: what the file must measure, when known.
  RangeReplyReader(std::vector<ByteSpan> asked, std::optional<std::uint64_t> file_size);

  // From the reply's status and headers, before its body: how it is to be read, or why it
  // cannot be used. A whole reply (200) is told apart so that the caller can take the file whole.
  std::string begin(const ReplyHeaders& headers);
  [[nodiscard]] Kind kind() const { return kind_; }

  // The body, piece by piece: parts' bytes go to `bytes` at their file offsets, in ascending
  // order; a whole reply's from offset 0.
  std::string take(std::string_view piece, const PartBytes& bytes);
  // The body has ended: for parts, every byte asked for came.
  [[nodiscard]] std::string finish() const;

 private:
  std::string check_part(const ContentRange& range);

  std::vector<ByteSpan> asked_;
  std::optional<std::uint64_t> file_size_;
  Kind kind_ = Kind::none;
  std::optional<ByterangesReader> multipart_;
  std::uint64_t received_end_ = 0;   // where the last part ended; parts must come after it
  std::uint64_t part_left_ = 0;      // of the single part
  std::uint64_t part_offset_ = 0;
  std::uint64_t received_ = 0;       // part bytes, in all
  std::uint64_t asked_bytes_ = 0;
  std::size_t next_span_ = 0;        // the first asked span a part may still fall in
  std::optional<std::uint64_t> whole_length_;
  std::string error_;
};

}  // namespace duskmire::net
