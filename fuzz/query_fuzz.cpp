// Character names typed by players go into the gift address's query. Whatever the bytes, the
// encoded query holds only unreserved characters, "+" and "%XX" (upper-case hex), decodes back to
// exactly the given bytes, and lists the pairs in ascending byte order of their keys.
//
// Input: the parameters' keys and values, one after another, separated by 0xFF bytes (which can
// never be part of UTF-8, and here are just another byte to encode when they stand alone).
#include <algorithm>
#include <optional>

#include "invariant.hpp"
#include "net/query.hpp"

namespace {

bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int upper_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The form decoding a portal applies: "+" is a blank, "%XX" one byte. Nothing for text that an
// encoder of this kind can never write.
std::optional<std::string> decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_unreserved(c)) {
      out += c;
    } else if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && upper_hex(text[i + 1]) >= 0 && upper_hex(text[i + 2]) >= 0) {
      out += static_cast<char>(upper_hex(text[i + 1]) * 16 + upper_hex(text[i + 2]));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace duskmire::net;
  const std::string_view input = duskmire::fuzz::as_text(data, size);

  const std::string escaped = escape_query_component(input);
  FUZZ_EXPECT(decode(escaped) == std::string(input));
  FUZZ_EXPECT(escaped.find_first_of("&=") == std::string::npos);

  const auto fields = split(input, '\xFF');
  QueryParameters parameters;
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    parameters.emplace_back(fields[i], i + 1 < fields.size() ? fields[i + 1] : std::string_view{});
  }
  const std::string query = encode_query(parameters);

  QueryParameters read_back;
  if (!query.empty()) {
    for (const std::string_view pair : split(query, '&')) {
      const auto halves = split(pair, '=');
      FUZZ_EXPECT(halves.size() == 2);
      const auto key = decode(halves[0]);
      const auto value = decode(halves[1]);
      FUZZ_EXPECT(key && value);
      read_back.emplace_back(*key, *value);
    }
  }
  // The same pairs, keys in ascending byte order, pairs with the same key in their given order.
  auto expected = parameters;
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  FUZZ_EXPECT(read_back == expected);
  return 0;
}
