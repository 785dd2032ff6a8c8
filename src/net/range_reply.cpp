#include "net/range_reply.hpp"

#include <algorithm>
#include <utility>

namespace duskmire::net {

namespace {

std::string span_text(std::uint64_t first, std::uint64_t last) { return std::to_string(first) + "-" + std::to_string(last); }

bool only_blanks(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// How much of a boundary line may come before its CR LF: transport padding is allowed, not more.
constexpr std::size_t kBoundaryLinePadding = 80;

}  // namespace

std::string range_header(std::span<const ByteSpan> spans) {
  std::string header = "bytes=";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) header += ',';
    header += span_text(spans[i].offset, spans[i].end() - 1);
  }
  return header;
}

ByterangesReader::ByterangesReader(std::string boundary) : delimiter_("--" + std::move(boundary)) {}

std::string ByterangesReader::fail(std::string why) {
  state_ = State::failed;
  error_ = std::move(why);
  held_.clear();
  return error_;
}

std::string ByterangesReader::read_part_headers(const PartCheck& check) {
  const auto end = held_.find("\r\n\r\n");
  const std::size_t block_end = held_.starts_with("\r\n") ? 0 : end;
  if (block_end == std::string::npos || block_end > kPartHeaderLimit) {
    if (held_.size() > kPartHeaderLimit) {
      return fail("a part's headers run over " + std::to_string(kPartHeaderLimit) + " bytes");
    }
    return {};  // more to come
  }
  const std::string_view block = std::string_view(held_).substr(0, block_end);
  std::optional<ContentRange> range;
  bool several = false;
  std::size_t at = 0;
  while (at < block.size()) {
    const auto eol = block.find("\r\n", at);
    const std::string_view line = block.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    at = eol == std::string_view::npos ? block.size() : eol + 2;
    if (!starts_with_ignoring_case(line, "Content-Range:")) continue;
    several = several || range.has_value();
    range = parse_content_range(line.substr(14));
    if (!range || range->unsatisfied) return fail("a part's Content-Range is unusable: \"" + std::string(line) + "\"");
  }
  if (several) return fail("a part has more than one Content-Range");
  if (!range) return fail("a part has no Content-Range");
  if (std::string why = check(*range); !why.empty()) return fail(std::move(why));
  held_.erase(0, block_end + (block_end == 0 ? 2 : 4));
  state_ = State::part_body;
  next_offset_ = range->first;
  left_in_part_ = range->length();
  ++parts_;
  return {};
}

std::string ByterangesReader::take(std::string_view piece, const PartCheck& check, const PartBytes& bytes) {
  if (state_ == State::failed) return error_;
  for (;;) {
    if (state_ == State::part_body) {
      // Bytes held from the piece that ended the part's headers come first; then the piece itself,
      // passed on without a copy.
      std::string held = std::move(held_);
      held_.clear();
      const bool from_held = !held.empty();
      const std::string_view source = from_held ? std::string_view(held) : piece;
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(left_in_part_, source.size()));
      if (count > 0) {
        if (std::string why = bytes(next_offset_, source.substr(0, count)); !why.empty()) return fail(std::move(why));
        next_offset_ += count;
        left_in_part_ -= count;
      }
      if (from_held) {
        held_ = held.substr(count);
      } else {
        piece.remove_prefix(count);
      }
      if (left_in_part_ > 0) {
        if (from_held) continue;  // the held bytes are used up: on to the piece
        return {};
      }
      state_ = State::after_part;
      if (!from_held) {
        held_.assign(piece);
        piece = {};
      } else {
        held_.append(piece);
        piece = {};
      }
    } else {
      held_.append(piece);
      piece = {};
    }

    const std::size_t before = held_.size();
    const State was = state_;
    switch (state_) {
      case State::preamble: {
        const auto at = held_.starts_with(delimiter_) ? 0 : held_.find("\r\n" + delimiter_);
        if (at == std::string::npos) {
          if (held_.size() > kPaddingLimit + delimiter_.size() + 2) return fail("no boundary begins the multipart reply");
          return {};
        }
        const std::size_t after = at + (at == 0 && held_.starts_with(delimiter_) ? 0 : 2) + delimiter_.size();
        if (held_.compare(after, 2, "--") == 0) return fail("the multipart reply closes before any part");
        const auto eol = held_.find("\r\n", after);
        if (eol == std::string::npos) {
          if (held_.size() - after > kBoundaryLinePadding) return fail("a boundary line runs on");
          return {};
        }
        if (!only_blanks(std::string_view(held_).substr(after, eol - after))) {
          return fail("a broken boundary begins the multipart reply");
        }
        held_.erase(0, eol + 2);
        state_ = State::part_headers;
        break;
      }
      case State::part_headers:
        if (std::string why = read_part_headers(check); !why.empty()) return why;
        break;
      case State::after_part: {
        // Right after a part's last byte: CR LF, the delimiter, then "--" (the end) or a line end.
        const std::string expected = "\r\n" + delimiter_;
        const std::size_t have = std::min(held_.size(), expected.size());
        if (held_.compare(0, have, expected, 0, have) != 0) return fail("a broken boundary follows a part");
        if (held_.size() < expected.size() + 2) return {};
        if (held_.compare(expected.size(), 2, "--") == 0) {
          held_.erase(0, expected.size() + 2);
          state_ = State::closed;
          break;
        }
        const auto eol = held_.find("\r\n", expected.size());
        if (eol == std::string::npos) {
          if (held_.size() - expected.size() > kBoundaryLinePadding) return fail("a boundary line runs on");
          return {};
        }
        if (!only_blanks(std::string_view(held_).substr(expected.size(), eol - expected.size()))) {
          return fail("a broken boundary follows a part");
        }
        held_.erase(0, eol + 2);
        state_ = State::part_headers;
        break;
      }
      case State::closed:
        padding_ += held_.size();
        held_.clear();
        if (padding_ > kPaddingLimit) return fail("the multipart reply goes on after its closing boundary");
        return {};
      case State::part_body:
      case State::failed:
        return error_;
    }
    // Nothing more can be read from what is held until more arrives.
    if (state_ == was && held_.size() == before) return {};
  }
}

std::string ByterangesReader::finish() const {
  if (state_ == State::failed) return error_;
  if (state_ == State::preamble) return "no boundary begins the multipart reply";
  if (state_ != State::closed) return "the multipart reply ended before its closing boundary";
  return {};
}

RangeReplyReader::RangeReplyReader(std::vector<ByteSpan> asked, std::optional<std::uint64_t> file_size)
    : asked_(std::move(asked)), file_size_(file_size) {
  for (const ByteSpan& span : asked_) asked_bytes_ += span.length;
}

std::string RangeReplyReader::check_part(const ContentRange& range) {
  if (file_size_ && range.total && *range.total != *file_size_) {
    return "the server's file is " + std::to_string(*range.total) + " bytes, not the " + std::to_string(*file_size_) +
           " expected: it changed since its index was made";
  }
  while (next_span_ < asked_.size() && asked_[next_span_].end() <= range.first) ++next_span_;
  if (range.first < received_end_) {
    return "the part " + span_text(range.first, range.last) + " overlaps or comes before the part ahead of it";
  }
  if (next_span_ == asked_.size() || range.first < asked_[next_span_].offset ||
      range.last >= asked_[next_span_].end()) {
    return "the part " + span_text(range.first, range.last) + " is not among the ranges asked";
  }
  received_end_ = range.last + 1;
  received_ += range.length();
  return {};
}

std::string RangeReplyReader::begin(const ReplyHeaders& headers) {
  if (headers.status == 200) {
    if (!headers.content_encoding.empty()) {
      return error_ = "the whole file came encoded (Content-Encoding: " + headers.content_encoding + ")";
    }
    kind_ = Kind::whole;
    return {};
  }
  if (headers.status == 416) {
    const auto range = parse_content_range(headers.content_range);
    return error_ = "the server's file is shorter than the ranges asked (416" +
                    (range && range->total ? ", " + std::to_string(*range->total) + " bytes" : std::string()) + ")";
  }
  if (headers.status != 206) return error_ = "status " + std::to_string(headers.status) + " to a range request";
  if (!headers.content_encoding.empty()) {
    return error_ = "a range reply with Content-Encoding: " + headers.content_encoding + " cannot be placed";
  }
  if (starts_with_ignoring_case(trim_blanks(headers.content_type), "multipart/")) {
    const auto boundary = byteranges_boundary(headers.content_type);
    if (!boundary) return error_ = "a multipart reply without a usable boundary (" + headers.content_type + ")";
    multipart_.emplace(*boundary);
    kind_ = Kind::parts;
    return {};
  }
  const auto range = parse_content_range(headers.content_range);
  if (!range || range->unsatisfied) {
    return error_ = "a range reply without a usable Content-Range (\"" + headers.content_range + "\")";
  }
  if (headers.content_length_conflict || (headers.content_length && *headers.content_length != range->length())) {
    return error_ = "a range reply whose length disagrees with its Content-Range " + span_text(range->first, range->last);
  }
  if (asked_.size() == 1 && (range->first != asked_[0].offset || range->length() != asked_[0].length)) {
    return error_ = "the reply's range " + span_text(range->first, range->last) + " is not the range asked, " +
                    span_text(asked_[0].offset, asked_[0].end() - 1);
  }
  if (std::string why = check_part(*range); !why.empty()) return error_ = std::move(why);
  part_offset_ = range->first;
  part_left_ = range->length();
  kind_ = Kind::parts;
  return {};
}

std::string RangeReplyReader::take(std::string_view piece, const PartBytes& bytes) {
  if (!error_.empty()) return error_;
  if (kind_ == Kind::whole) {
    if (file_size_ && piece.size() > *file_size_ - std::min(part_offset_, *file_size_)) {
      return error_ = "the whole file runs over the " + std::to_string(*file_size_) + " bytes expected";
    }
    if (std::string why = bytes(part_offset_, piece); !why.empty()) return error_ = std::move(why);
    part_offset_ += piece.size();
    return {};
  }
  if (multipart_) {
    std::string why = multipart_->take(piece, [this](const ContentRange& range) { return check_part(range); }, bytes);
    if (!why.empty()) error_ = why;
    return why;
  }
  if (kind_ != Kind::parts) return error_ = "a body before its headers were taken";
  if (piece.size() > part_left_) return error_ = "the range reply runs over its Content-Range";
  if (std::string why = bytes(part_offset_, piece); !why.empty()) return error_ = std::move(why);
  part_offset_ += piece.size();
  part_left_ -= piece.size();
  return {};
}

std::string RangeReplyReader::finish() const {
  if (!error_.empty()) return error_;
  if (kind_ == Kind::whole) {
    if (file_size_ && part_offset_ != *file_size_) {
      return "the whole file is " + std::to_string(part_offset_) + " bytes, not the " + std::to_string(*file_size_) +
             " expected";
    }
    return {};
  }
  if (multipart_) {
    if (std::string why = multipart_->finish(); !why.empty()) return why;
  } else if (part_left_ > 0) {
    return "the range reply ended " + std::to_string(part_left_) + " bytes short";
  }
  if (received_ != asked_bytes_) {
    return "the reply lacks " + std::to_string(asked_bytes_ - received_) + " of the " + std::to_string(asked_bytes_) +
           " bytes asked for";
  }
  return {};
}

}  // namespace duskmire::net
