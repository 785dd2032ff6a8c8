// Reading a reply's header block: the status line and the headers the client and its callers act
// on. Pure text in, values out, no network: the HTTP client feeds it the lines libcurl hands over,
// and a fuzz target feeds it anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace duskmire::net {

// What a caller may learn of a reply beyond its body.
struct ReplyHeaders {
  long status = 0;
  std::string location;
  // Absent when none was sent or when the reply announced several that disagree.
  std::optional<std::uint64_t> content_length;
  bool content_length_conflict = false;
  std::string content_range;
  std::string content_type;
  // Empty for none and for "identity"; anything else means the body is encoded.
  std::string content_encoding;
  std::string etag;
  std::string last_modified;
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"), or "bytes */TOTAL" for a range not satisfied.
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive, as HTTP writes it
  std::optional<std::uint64_t> total;
  bool unsatisfied = false;  // "bytes */TOTAL": no range, only the size
  [[nodiscard]] std::uint64_t length() const { return last - first + 1; }
};

// The status code of "HTTP/1.1 206 Partial Content" or "HTTP/2 200": three digits after the
// version; nothing for any other line.
[[nodiscard]] std::optional<long> parse_status_line(std::string_view line);
// Decimal digits only, none too many for 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_content_length(std::string_view value);
// Strict: one range, FIRST <= LAST, LAST < TOTAL when TOTAL is known.
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);
// The boundary of "multipart/byteranges; boundary=..." (quoted or not, 1 to 70 characters); nothing
// for any other type or a boundary that is missing or malformed.
[[nodiscard]] std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Without the blanks and CR LF around it.
[[nodiscard]] std::string_view trim_blanks(std::string_view text);
[[nodiscard]] bool equal_ignoring_case(std::string_view a, std::string_view b);
[[nodiscard]] bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

// Takes a reply's header lines one at a time, as they arrive. A status line begins a new reply
// (after a 1xx, or a redirect's), which forgets everything read before it.
class ReplyHeaderReader {
 public:
  enum class Line { status, header, end, ignored };
  Line take(std::string_view line);
  [[nodiscard]] const ReplyHeaders& headers() const { return headers_; }
  // The blank line that ends the block has come.
  [[nodiscard]] bool ended() const { return ended_; }

 private:
  ReplyHeaders headers_;
  bool ended_ = false;
};

}  // namespace duskmire::net
