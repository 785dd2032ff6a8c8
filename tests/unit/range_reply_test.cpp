#include "net/range_reply.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace duskmire::net {
namespace {

const std::string kFile = [] {
  std::mt19937 random(5);
  std::string bytes(1000, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}();

const std::vector<ByteSpan> kAsked = {{10, 20}, {100, 50}, {500, 5}};

struct Part {
  std::uint64_t first;
  std::uint64_t last;
  std::string total = "1000";
};

// A multipart/byteranges body as nginx writes it.
std::string multipart(const std::vector<Part>& parts, const std::string& boundary = "00000000000000000001") {
  std::string body;
  for (const Part& part : parts) {
    body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(part.first) + "-" + std::to_string(part.last) + "/" + part.total + "\r\n\r\n";
    body += kFile.substr(part.first, part.last - part.first + 1);
  }
  return body + "\r\n--" + boundary + "--\r\n";
}

ReplyHeaders multipart_headers() {
  ReplyHeaders headers;
  headers.status = 206;
  headers.content_type = "multipart/byteranges; boundary=00000000000000000001";
  return headers;
}

struct Reading {
  std::string error;
  std::map<std::uint64_t, std::string> placed;  // offset → bytes, pieces joined where they touch
};

Reading read(std::vector<ByteSpan> asked, const ReplyHeaders& headers, const std::string& body, std::size_t piece = 7) {
  RangeReplyReader reader(std::move(asked), kFile.size());
  Reading reading;
  reading.error = reader.begin(headers);
  if (!reading.error.empty()) return reading;
  std::uint64_t next = UINT64_MAX;
  for (std::size_t at = 0; at < body.size() && reading.error.empty(); at += piece) {
    reading.error = reader.take(std::string_view(body).substr(at, piece), [&](std::uint64_t offset, std::string_view bytes) {
      if (offset == next) {
        reading.placed.rbegin()->second += bytes;
      } else {
        reading.placed[offset] = std::string(bytes);
      }
      next = offset + bytes.size();
      return std::string();
    });
  }
  if (reading.error.empty()) reading.error = reader.finish();
  return reading;
}

TEST(RangeReply, PlacesNginxMultipartPartsHoweverThePiecesFall) {
  const std::string body = multipart({{10, 29}, {100, 149}, {500, 504}});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{13}, std::size_t{64}, body.size()}) {
    const Reading reading = read(kAsked, multipart_headers(), body, piece);
    ASSERT_EQ(reading.error, "") << "pieces of " << piece;
    ASSERT_EQ(reading.placed.size(), 3u) << "pieces of " << piece;
    for (const auto& [offset, bytes] : reading.placed) EXPECT_EQ(bytes, kFile.substr(offset, bytes.size()));
    EXPECT_EQ(reading.placed.at(100).size(), 50u);
  }
}

TEST(RangeReply, RefusesEveryBrokenMultipartReply) {
  const std::string good = multipart({{10, 29}, {100, 149}, {500, 504}});
  std::string broken_after_part = good;
  broken_after_part.replace(broken_after_part.find("\r\n--0000", 60), 4, "\r\n-X");
  std::string unclosed = good.substr(0, good.size() - 8);
  std::string long_headers = good;
  long_headers.insert(long_headers.find("Content-Type"), "X-Padding: " + std::string(5000, 'x') + "\r\n");
  std::string no_range = good;
  no_range.replace(no_range.find("Content-Range"), 13, "Content-Rangx");
  struct Row {
    const char* name;
    std::string body;
    const char* reason;
  };
  const Row rows[] = {
      {"a broken boundary after a part", broken_after_part, "broken boundary"},
      {"another boundary", multipart({{10, 29}, {100, 149}, {500, 504}}, "zzz"), "no boundary"},
      {"a part outside the ranges asked", multipart({{10, 29}, {90, 149}, {500, 504}}), "not among the ranges asked"},
      {"parts overlapping", multipart({{10, 29}, {20, 29}, {500, 504}}), "overlaps"},
      {"parts out of order", multipart({{100, 149}, {10, 29}, {500, 504}}), "overlaps or comes before"},
      {"a part missing", multipart({{10, 29}, {500, 504}}), "lacks 50"},
      {"no closing boundary", unclosed, "closing boundary"},
      {"part headers over their bound", long_headers, "run over"},
      {"a part without Content-Range", no_range, "no Content-Range"},
      {"another file size", multipart({{10, 29, "2000"}, {100, 149, "2000"}, {500, 504, "2000"}}), "changed since"},
  };
  for (const Row& row : rows) {
    const Reading reading = read(kAsked, multipart_headers(), row.body);
    EXPECT_NE(reading.error.find(row.reason), std::string::npos) << row.name << ": \"" << reading.error << "\"";
  }
}

TEST(RangeReply, ChecksSinglePartAndWholeReplies) {
  const auto single = [](long status, std::string range, std::optional<std::uint64_t> length, std::string encoding = {}) {
    ReplyHeaders headers;
    headers.status = status;
    headers.content_range = std::move(range);
    headers.content_length = length;
    headers.content_encoding = std::move(encoding);
    return headers;
  };
  const std::vector<ByteSpan> one = {{100, 50}};
  const Reading right = read(one, single(206, "bytes 100-149/1000", 50), kFile.substr(100, 50));
  EXPECT_EQ(right.error, "");
  EXPECT_EQ(right.placed.at(100), kFile.substr(100, 50));

  struct Row {
    const char* name;
    ReplyHeaders headers;
    std::string body;
    const char* reason;
  };
  const Row rows[] = {
      {"another range", single(206, "bytes 101-150/1000", 50), kFile.substr(101, 50), "not the range asked"},
      {"a length that disagrees", single(206, "bytes 100-149/1000", 49), kFile.substr(100, 49), "disagrees"},
      {"a body longer than its range", single(206, "bytes 100-149/1000", std::nullopt), kFile.substr(100, 60), "runs over"},
      {"a body shorter than its range", single(206, "bytes 100-149/1000", std::nullopt), kFile.substr(100, 40), "short"},
      {"an encoded part", single(206, "bytes 100-149/1000", 50, "gzip"), kFile.substr(100, 50), "Content-Encoding: gzip"},
      {"no Content-Range", single(206, "", 50), kFile.substr(100, 50), "usable Content-Range"},
      {"a range not satisfied", single(416, "bytes */90", std::nullopt), "", "shorter than the ranges asked"},
      {"an error status", single(500, "", std::nullopt), "oops", "status 500"},
      {"a whole file encoded", single(200, "", std::nullopt, "gzip"), kFile, "came encoded"},
      {"a whole file too long", single(200, "", std::nullopt), kFile + "x", "runs over"},
  };
  for (const Row& row : rows) {
    const Reading reading = read(one, row.headers, row.body);
    EXPECT_NE(reading.error.find(row.reason), std::string::npos) << row.name << ": \"" << reading.error << "\"";
  }
  ReplyHeaders no_boundary = multipart_headers();
  no_boundary.content_type = "multipart/byteranges";
  EXPECT_NE(read(kAsked, no_boundary, "").error.find("without a usable boundary"), std::string::npos);

  // A server that ignores Range: the body is the whole file, from its first byte.
  RangeReplyReader whole(one, kFile.size());
  EXPECT_EQ(whole.begin(single(200, "", kFile.size())), "");
  EXPECT_EQ(whole.kind(), RangeReplyReader::Kind::whole);
  std::string placed;
  EXPECT_EQ(whole.take(kFile, [&](std::uint64_t offset, std::string_view bytes) {
    EXPECT_EQ(offset, placed.size());
    placed += bytes;
    return std::string();
  }), "");
  EXPECT_EQ(whole.finish(), "");
  EXPECT_EQ(placed, kFile);
}

TEST(RangeReply, WritesTheRangeHeader) {
  EXPECT_EQ(range_header(kAsked), "bytes=10-29,100-149,500-504");
}

}  // namespace
}  // namespace duskmire::net
