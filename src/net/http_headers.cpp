#include "net/http_headers.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace duskmire::net {

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view digits) {
  if (!all_digits(digits)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The value of "Name: value" when the line's name is `name`.
std::optional<std::string_view> value_of(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':' ||
      !equal_ignoring_case(line.substr(0, name.size()), name)) {
    return std::nullopt;
  }
  return trim_blanks(line.substr(name.size() + 1));
}

}  // namespace

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_case(text.substr(0, prefix.size()), prefix);
}

std::optional<long> parse_status_line(std::string_view line) {
  line = trim_blanks(line);
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 5) return std::nullopt;
  const std::string_view code = line.substr(blank + 1, 3);
  if (code.size() != 3 || !all_digits(code)) return std::nullopt;
  if (line.size() > blank + 4 && line[blank + 4] != ' ') return std::nullopt;
  return static_cast<long>(*number(code));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) { return number(trim_blanks(value)); }

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_blanks(value);
  if (!starts_with_ignoring_case(value, "bytes ")) return std::nullopt;
  value = trim_blanks(value.substr(6));
  const auto slash = value.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = value.substr(0, slash);
  const std::string_view total_text = value.substr(slash + 1);
  ContentRange range;
  if (total_text != "*") {
    range.total = number(total_text);
    if (!range.total) return std::nullopt;
  }
  if (span == "*") {
    if (!range.total) return std::nullopt;
    range.unsatisfied = true;
    return range;
  }
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto first = number(span.substr(0, dash));
  const auto last = number(span.substr(dash + 1));
  if (!first || !last || *first > *last) return std::nullopt;
  if (range.total && *last >= *range.total) return std::nullopt;
  range.first = *first;
  range.last = *last;
  return range;
}

std::optional<std::string> byteranges_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  if (!equal_ignoring_case(trim_blanks(content_type.substr(0, semicolon)), "multipart/byteranges")) return std::nullopt;
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : content_type.substr(semicolon + 1);
  while (!rest.empty()) {
    const auto next = rest.find(';');
    const std::string_view parameter = trim_blanks(rest.substr(0, next));
    rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos || !equal_ignoring_case(trim_blanks(parameter.substr(0, equals)), "boundary")) {
      continue;
    }
    std::string_view boundary = trim_blanks(parameter.substr(equals + 1));
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') {
      boundary = boundary.substr(1, boundary.size() - 2);
    }
    // RFC 2046: 1 to 70 characters, none of them a control character, not ending in a blank.
    if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ' ||
        std::any_of(boundary.begin(), boundary.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return std::nullopt;
    }
    return std::string(boundary);
  }
  return std::nullopt;
}

ReplyHeaderReader::Line ReplyHeaderReader::take(std::string_view line) {
  if (const auto status = parse_status_line(line)) {
    headers_ = ReplyHeaders{};
    headers_.status = *status;
    ended_ = false;
    return Line::status;
  }
  const std::string_view text = trim_blanks(line);
  if (text.empty()) {
    ended_ = true;
    return Line::end;
  }
  if (const auto value = value_of(text, "Location")) {
    headers_.location = *value;
  } else if (const auto length_value = value_of(text, "Content-Length")) {
    const auto length = parse_content_length(*length_value);
    // Two lengths that disagree (or one that is no number) leave the length unknown: the body is
    // read as it comes, and a range reply that needs a length refuses it.
    if (!length || (headers_.content_length && *headers_.content_length != *length)) {
      headers_.content_length_conflict = true;
    }
    headers_.content_length = headers_.content_length_conflict ? std::nullopt : length;
  } else if (const auto range = value_of(text, "Content-Range")) {
    headers_.content_range = *range;
  } else if (const auto type = value_of(text, "Content-Type")) {
    headers_.content_type = *type;
  } else if (const auto encoding = value_of(text, "Content-Encoding")) {
    headers_.content_encoding = equal_ignoring_case(*encoding, "identity") ? std::string() : std::string(*encoding);
  } else if (const auto etag = value_of(text, "ETag")) {
    headers_.etag = *etag;
  } else if (const auto modified = value_of(text, "Last-Modified")) {
    headers_.last_modified = *modified;
  } else {
    return Line::ignored;
  }
  return Line::header;
}

}  // namespace duskmire::net
