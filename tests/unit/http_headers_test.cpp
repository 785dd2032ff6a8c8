#include "net/http_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace duskmire::net {
namespace {

TEST(HttpHeaders, ReadsStatusLines) {
  const std::pair<const char*, std::optional<long>> rows[] = {
      {"HTTP/1.1 206 Partial Content\r\n", 206}, {"HTTP/2 200 \r\n", 200}, {"HTTP/1.0 404\r\n", 404},
      {"HTTP/1.1 20 OK\r\n", std::nullopt},      {"HTTP/1.1 2000 OK\r\n", std::nullopt},
      {"HTTP/ 200 OK\r\n", std::nullopt},        {"Location: /x\r\n", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [line, status] : rows) EXPECT_EQ(parse_status_line(line), status) << line;
}

TEST(HttpHeaders, ReadsContentLengthAndRangeStrictly) {
  EXPECT_EQ(parse_content_length(" 42 "), 42u);
  for (const char* bad : {"", "-1", "4 2", "0x10", "99999999999999999999999"}) {
    EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
  }
  const auto range = parse_content_range("bytes 100-199/1000");
  ASSERT_TRUE(range);
  EXPECT_EQ(range->first, 100u);
  EXPECT_EQ(range->length(), 100u);
  EXPECT_EQ(range->total, 1000u);
  const auto open_total = parse_content_range("bytes 0-0/*");
  ASSERT_TRUE(open_total);
  EXPECT_EQ(open_total->total, std::nullopt);
  const auto unsatisfied = parse_content_range("bytes */1000");
  ASSERT_TRUE(unsatisfied);
  EXPECT_TRUE(unsatisfied->unsatisfied);
  for (const char* bad : {"bytes 200-100/1000", "bytes 0-1000/1000", "items 0-1/2", "bytes 0-/10", "bytes */*",
                          "bytes 1-2", "bytes -1-2/5", "bytes 0-1/2,3-4/5"}) {
    EXPECT_EQ(parse_content_range(bad), std::nullopt) << bad;
  }
}

TEST(HttpHeaders, FindsTheMultipartBoundary) {
  EXPECT_EQ(byteranges_boundary("multipart/byteranges; boundary=00000000000000000001"), "00000000000000000001");
  EXPECT_EQ(byteranges_boundary("Multipart/Byteranges;charset=x; BOUNDARY=\"a b\""), "a b");
  for (const char* bad : {"multipart/byteranges", "multipart/byteranges; boundary=", "text/plain; boundary=x",
                          "multipart/byteranges; boundary=\"\"",
                          "multipart/byteranges; boundary=0123456789012345678901234567890123456789012345678901234567890123456789x"}) {
    EXPECT_EQ(byteranges_boundary(bad), std::nullopt) << bad;
  }
}

TEST(HttpHeaders, EachReplyStartsAfresh) {
  ReplyHeaderReader reader;
  EXPECT_EQ(reader.take("HTTP/1.1 302 Found\r\n"), ReplyHeaderReader::Line::status);
  reader.take("Location: /next\r\n");
  reader.take("Content-Length: 5\r\n");
  reader.take("\r\n");
  EXPECT_TRUE(reader.ended());
  EXPECT_EQ(reader.headers().location, "/next");
  reader.take("HTTP/1.1 206 Partial Content\r\n");
  EXPECT_FALSE(reader.ended());
  reader.take("content-range: bytes 0-9/100\r\n");
  reader.take("Content-Encoding: identity\r\n");
  reader.take("ETag: \"abc\"\r\n");
  reader.take("Content-Length: 10\r\n");
  reader.take("Content-Length: 11\r\n");
  reader.take("\r\n");
  const ReplyHeaders& headers = reader.headers();
  EXPECT_EQ(headers.status, 206);
  EXPECT_EQ(headers.location, "");
  EXPECT_EQ(headers.content_range, "bytes 0-9/100");
  EXPECT_EQ(headers.content_encoding, "") << "identity is no encoding";
  EXPECT_EQ(headers.etag, "\"abc\"");
  EXPECT_TRUE(headers.content_length_conflict);
  EXPECT_EQ(headers.content_length, std::nullopt) << "two lengths that disagree leave none";
}

}  // namespace
}  // namespace duskmire::net
