// How the shell answers the web view's requests for the page's own files. Portable, so every
// backend serves the same bytes under the same rules.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace duskmire::shell {

struct PageResponse {
  int status = 200;
  std::string content_type;  // empty for the empty bodies of 404 and 405
  std::string document;        // the rewritten document, when that is what is served
  std::string_view file_bytes;  // otherwise the carried file's bytes
  // The document's Content-Security-Policy, sent with it as a header; empty for everything else.
  std::string content_security_policy;

  std::string_view body() const { return document.empty() ? file_bytes : document; }
};

// `path` is the request's path (percent-encoded, starting with "/"). The document ("/" and
// "/index.html") is served with `head_scripts` placed first in its head.
PageResponse serve_page_file(std::span<const PageFile> files, std::string_view method,
                             std::string_view path, std::string_view head_scripts);

// The script policy of a served document: its own files and the inline scripts it holds as
// served, each by its SHA-256, nothing else. A javascript: address, an inline event handler or a
// script element added later runs no code, so nothing the page comes to show can swap the document
// for one of its own making. What the web view itself runs in the page (the transport, the
// deliveries) is not held to it.
std::string script_policy(std::string_view document);

// The web-root relative name `path` stands for, or nothing when it cannot name a file
// (it climbs above the root, holds a NUL, or a broken escape).
std::optional<std::string> clean_page_path(std::string_view path);

// Content type from the file name's extension, else from its first 512 bytes.
std::string page_content_type(std::string_view name, std::string_view bytes);

}  // namespace duskmire::shell
