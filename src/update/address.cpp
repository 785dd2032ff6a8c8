#include "update/address.hpp"

#include <algorithm>
#include <cctype>

namespace duskmire::update {

namespace {

bool has_blank_or_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The scheme of an absolute reference (RFC 3986: a letter, then letters, digits, "+", "-", "."
// up to the first ":"), or nothing when the text has none.
std::optional<std::string_view> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return scheme;
}

struct Parts {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::string_view query;  // with its "?", or empty
};

// An absolute http(s) address in its parts; nothing for any other text.
std::optional<Parts> http_parts(std::string_view text) {
  if (text.empty() || has_blank_or_control(text)) return std::nullopt;
  const auto scheme = scheme_of(text);
  if (!scheme || !(equals_ignoring_case(*scheme, "http") || equals_ignoring_case(*scheme, "https"))) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(scheme->size() + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  Parts parts{.scheme = *scheme};
  const auto authority_end = rest.find_first_of("/?#");
  parts.authority = rest.substr(0, authority_end);
  // The host is what is left of the authority without its user part and its port.
  std::string_view host = parts.authority.substr(parts.authority.rfind('@') + 1);
  if (!host.starts_with('[')) host = host.substr(0, host.rfind(':'));
  if (host.empty()) return std::nullopt;
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  const auto fragment = rest.find('#');
  rest = rest.substr(0, fragment);
  const auto query = rest.find('?');
  parts.path = rest.substr(0, query);
  parts.query = query == std::string_view::npos ? std::string_view() : rest.substr(query);
  return parts;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      const auto next = input.find('/', 1);
      const std::string_view segment = input.substr(0, next);
      output += segment;
      input.remove_prefix(segment.size());
    }
  }
  return output;
}

}  // namespace

bool is_http_address(std::string_view text) { return http_parts(text).has_value(); }

bool is_index_reference(std::string_view text) {
  if (text.empty() || has_blank_or_control(text)) return false;
  if (scheme_of(text)) return is_http_address(text);
  // A first name with a ":" would read as a scheme: RFC 3986 asks for "./" before it.
  return true;
}

std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference) {
  const auto base_parts = http_parts(base);
  if (!base_parts || !is_index_reference(reference)) return std::nullopt;
  if (scheme_of(reference)) return std::string(reference);

  std::string out(base_parts->scheme);
  out += ':';
  if (reference.starts_with("//")) {
    const std::string resolved = out + std::string(reference);
    if (!is_http_address(resolved)) return std::nullopt;
    return resolved;
  }
  out += "//";
  out += base_parts->authority;
  const auto fragment_at = reference.find('#');
  const std::string_view fragment = fragment_at == std::string_view::npos ? std::string_view() : reference.substr(fragment_at);
  reference = reference.substr(0, fragment_at);
  const auto query_at = reference.find('?');
  const std::string_view query = query_at == std::string_view::npos ? std::string_view() : reference.substr(query_at);
  const std::string_view path = reference.substr(0, query_at);
  if (path.empty()) {
    out += base_parts->path;
    out += query.empty() ? base_parts->query : query;
  } else if (path.starts_with('/')) {
    out += remove_dot_segments(path);
    out += query;
  } else {
    // Merged with the base's folder (RFC 3986 section 5.2.3).
    std::string merged;
    if (base_parts->path.empty()) {
      merged = "/";
    } else {
      merged = std::string(base_parts->path.substr(0, base_parts->path.rfind('/') + 1));
    }
    merged += path;
    out += remove_dot_segments(merged);
    out += query;
  }
  out += fragment;
  return out;
}

}  // namespace duskmire::update
