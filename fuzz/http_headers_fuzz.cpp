// A reply's header block comes from any server. Reading it line by line must never crash, and
// what it reads must be consistent: a status from a status line only, a Content-Range that keeps
// its own rules, a length only when no two disagree.
#include <string>

#include "invariant.hpp"
#include "net/http_headers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace duskmire::net;
  const std::string_view text = duskmire::fuzz::as_text(data, size);
  ReplyHeaderReader reader;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end + 1 - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    const auto kind = reader.take(line);
    if (kind == ReplyHeaderReader::Line::status) {
      const auto status = parse_status_line(line);
      FUZZ_EXPECT(status && *status >= 0 && *status <= 999);
      FUZZ_EXPECT(reader.headers().status == *status);
      FUZZ_EXPECT(reader.headers().location.empty());
    }
  }
  const ReplyHeaders& headers = reader.headers();
  if (headers.content_length_conflict) FUZZ_EXPECT(!headers.content_length);
  if (const auto range = parse_content_range(headers.content_range); range && !range->unsatisfied) {
    FUZZ_EXPECT(range->first <= range->last);
    if (range->total) FUZZ_EXPECT(range->last < *range->total);
  }
  if (const auto boundary = byteranges_boundary(headers.content_type)) {
    FUZZ_EXPECT(!boundary->empty() && boundary->size() <= 70);
  }
  FUZZ_EXPECT(headers.content_encoding != "identity");
  // Each piece on its own, as a caller might meet it.
  static_cast<void>(parse_content_length(text));
  static_cast<void>(parse_content_range(text));
  static_cast<void>(byteranges_boundary(text));
  return 0;
}
