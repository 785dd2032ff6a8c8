#include "shell/page_server.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <vector>

#include "update/sha256.hpp"

namespace duskmire::shell {
namespace {

constexpr std::string_view document_name = "index.html";

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ends_with_ci(text.substr(0, prefix.size()), prefix);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string sniff_content_type(std::string_view bytes) {
  const std::string_view head = bytes.substr(0, 512);
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP") return "image/webp";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (head.starts_with("wOFF")) return "font/woff";
  std::size_t start = 0;
  if (head.starts_with("\xEF\xBB\xBF")) start = 3;
  while (start < head.size() && std::isspace(static_cast<unsigned char>(head[start]))) ++start;
  const std::string_view text = head.substr(start);
  if (starts_with_ci(text, "<!doctype html") || starts_with_ci(text, "<html")) {
    return "text/html; charset=utf-8";
  }
  if (starts_with_ci(text, "<svg") || (starts_with_ci(text, "<?xml") && text.find("<svg") != text.npos)) {
    return "image/svg+xml";
  }
  const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r' && byte != '\f';
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// Inserts `scripts` right after the opening head tag, or where the head would begin.
std::string with_head_scripts(std::string_view document, std::string_view scripts) {
  std::string lower(document);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t at = std::string::npos;
  for (std::size_t from = 0; (from = lower.find("<head", from)) != std::string::npos; from += 5) {
    const char next = from + 5 < lower.size() ? lower[from + 5] : '>';
    if (next == '>' || std::isspace(static_cast<unsigned char>(next))) {
      at = lower.find('>', from);
      if (at != std::string::npos) ++at;
      break;
    }
  }
  if (at == std::string::npos) {
    // No head element: the scripts go after the html start tag, or first of all.
    const std::size_t html = lower.find("<html");
    at = html == std::string::npos ? 0 : lower.find('>', html);
    at = at == std::string::npos ? 0 : (html == std::string::npos ? 0 : at + 1);
    if (at == 0 && lower.starts_with("<!doctype")) {
      const std::size_t end = lower.find('>');
      at = end == std::string::npos ? 0 : end + 1;
    }
  }
  std::string out;
  out.reserve(document.size() + scripts.size());
  out.append(document.substr(0, at));
  out.append(scripts);
  out.append(document.substr(at));
  return out;
}

std::string base64(std::span<const unsigned char> bytes) {
  constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const unsigned value = (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    out += digits[(value >> 18) & 63];
    out += digits[(value >> 12) & 63];
    out += left > 1 ? digits[(value >> 6) & 63] : '=';
    out += left > 2 ? digits[value & 63] : '=';
  }
  return out;
}

const PageFile* find_file(std::span<const PageFile> files, std::string_view name) {
  const auto it = std::find_if(files.begin(), files.end(),
                               [&](const PageFile& file) { return file.path == name; });
  return it == files.end() ? nullptr : &*it;
}

}  // namespace

std::string script_policy(std::string_view document) {
  std::string policy = "script-src 'self'";
  for (std::size_t at = document.find("<script"); at != std::string_view::npos;
       at = document.find("<script", at + 1)) {
    const std::size_t tag_end = document.find('>', at);
    if (tag_end == std::string_view::npos) break;
    const std::size_t close = document.find("</script", tag_end);
    if (close == std::string_view::npos) break;
    if (document.substr(at, tag_end - at).find(" src=") != std::string_view::npos) continue;
    const std::string_view body = document.substr(tag_end + 1, close - tag_end - 1);
    const auto digest = update::Sha256::of(std::span(reinterpret_cast<const unsigned char*>(body.data()), body.size()));
    policy += " 'sha256-" + base64(digest) + "'";
  }
  return policy;
}

std::optional<std::string> clean_page_path(std::string_view path) {
  const auto decoded = percent_decode(path);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;

  std::vector<std::string_view> parts;
  std::string_view rest = *decoded;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;  // would climb above the web root
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned;
  for (const auto part : parts) {
    if (!cleaned.empty()) cleaned += '/';
    cleaned += part;
  }
  return cleaned;
}

std::string page_content_type(std::string_view name, std::string_view bytes) {
  if (ends_with_ci(name, ".html")) return "text/html; charset=utf-8";
  if (ends_with_ci(name, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with_ci(name, ".css")) return "text/css; charset=utf-8";
  if (ends_with_ci(name, ".png")) return "image/png";
  return sniff_content_type(bytes);
}

PageResponse serve_page_file(std::span<const PageFile> files, std::string_view method,
                             std::string_view path, std::string_view head_scripts) {
  PageResponse response;
  if (method != "GET") {
    response.status = 405;
    return response;
  }
  const auto name = clean_page_path(path);
  if (!name) {
    response.status = 404;
    return response;
  }
  const bool document = name->empty() || *name == document_name;
  const PageFile* file = find_file(files, document ? document_name : std::string_view(*name));
  if (file == nullptr) {
    response.status = 404;
    return response;
  }
  if (document) {
    response.document = with_head_scripts(file->bytes, head_scripts);
    response.content_type = "text/html; charset=utf-8";
    response.content_security_policy = script_policy(response.document);
  } else {
    response.file_bytes = file->bytes;
    response.content_type = page_content_type(file->path, file->bytes);
  }
  return response;
}

}  // namespace duskmire::shell
