// A multipart/byteranges reply comes from the download server. Reading it, in whatever pieces
// it arrives, must never crash, must place bytes only inside the ranges asked, in order and
// without overlap, and must come to the same end however the body is cut.
#include <cstring>
#include <string>
#include <vector>

#include "invariant.hpp"
#include "net/range_reply.hpp"

namespace {

struct Outcome {
  std::string error;
  std::vector<std::pair<std::uint64_t, std::string>> placed;
};

Outcome read(const std::vector<duskmire::net::ByteSpan>& asked, std::string_view body, std::size_t piece) {
  using namespace duskmire::net;
  RangeReplyReader reader(asked, 1000);
  ReplyHeaders headers;
  headers.status = 206;
  headers.content_type = "multipart/byteranges; boundary=B";
  Outcome outcome;
  outcome.error = reader.begin(headers);
  FUZZ_EXPECT(outcome.error.empty());
  std::uint64_t end = 0;
  for (std::size_t at = 0; at < body.size() && outcome.error.empty(); at += piece) {
    outcome.error = reader.take(body.substr(at, piece), [&](std::uint64_t offset, std::string_view bytes) {
      FUZZ_EXPECT(offset >= end);
      bool inside = false;
      for (const auto& span : asked) inside = inside || (offset >= span.offset && offset + bytes.size() <= span.end());
      FUZZ_EXPECT(inside);
      end = offset + bytes.size();
      if (!outcome.placed.empty() && outcome.placed.back().first + outcome.placed.back().second.size() == offset) {
        outcome.placed.back().second += bytes;
      } else {
        outcome.placed.emplace_back(offset, std::string(bytes));
      }
      return std::string();
    });
  }
  if (outcome.error.empty()) outcome.error = reader.finish();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // The first byte picks the piece size; the rest is the body. The ranges asked are fixed.
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 16;
  const std::string_view body = duskmire::fuzz::as_text(data + 1, size - 1);
  const std::vector<duskmire::net::ByteSpan> asked = {{0, 10}, {20, 5}, {100, 50}};
  const Outcome cut = read(asked, body, piece);
  const Outcome whole = read(asked, body, body.size() + 1);
  FUZZ_EXPECT(cut.error.empty() == whole.error.empty());
  if (cut.error.empty()) FUZZ_EXPECT(cut.placed == whole.placed);
  return 0;
}
