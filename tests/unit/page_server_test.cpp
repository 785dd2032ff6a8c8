#include <gtest/gtest.h>

#include <string>

#include "shell/page_server.hpp"

namespace {

using namespace duskmire::shell;

constexpr std::string_view document =
    "<!doctype html>\n<html lang=\"en\">\n  <head>\n    <meta charset=\"UTF-8\" />\n"
    "    <title>MarvekLauncher</title>\n  </head>\n  <body><div id=\"root\"></div></body>\n</html>\n";
constexpr std::string_view jpeg_bytes = "\xFF\xD8\xFF\xE0rest of a jpeg";

const PageFile files[] = {
    {"index.html", document},
    {"assets/index-3f62.js", "console.log(1)"},
    {"assets/index-9d2e.css", "body{}"},
    {"bg.png", jpeg_bytes},
    {"notes", "plain words"},
    {"picture", "\x89PNG\r\n\x1a\nxx"},
};
constexpr std::string_view scripts = "<script>bridge()</script>";

TEST(PageServer, TheDocumentGetsTheBridgeScriptsFirstInItsHead) {
  for (const char* path : {"/", "/index.html", "/./index.html", "/assets/../index.html"}) {
    const auto response = serve_page_file(files, "GET", path, scripts);
    ASSERT_EQ(response.status, 200) << path;
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
    const std::string body(response.body());
    const auto head = body.find("<head>");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(body.substr(head + 6, scripts.size()), scripts) << path;
    EXPECT_LT(body.find(scripts), body.find("<meta charset")) << "scripts before the page's own";
    EXPECT_EQ(body.size(), document.size() + scripts.size());
  }
}

TEST(PageServer, FilesAreTypedByExtensionElseByContent) {
  struct Row {
    const char* path;
    const char* type;
  };
  const Row rows[] = {
      {"/assets/index-3f62.js", "text/javascript; charset=utf-8"},
      {"/assets/index-9d2e.css", "text/css; charset=utf-8"},
      {"/bg.png", "image/png"},  // JPEG bytes, named .png: the extension decides
      {"/notes", "text/plain; charset=utf-8"},
      {"/picture", "image/png"},
  };
  for (const auto& row : rows) {
    const auto response = serve_page_file(files, "GET", row.path, scripts);
    EXPECT_EQ(response.status, 200) << row.path;
    EXPECT_EQ(response.content_type, row.type) << row.path;
  }
  EXPECT_EQ(serve_page_file(files, "GET", "/bg.png", scripts).body(), jpeg_bytes);
}

TEST(PageServer, MissingFilesAndEscapesGive404WithAnEmptyBody) {
  const char* rows[] = {
      "/assets/missing.js", "/assets/", "/../index.html", "/assets/../../bg.png",
      "/%2e%2e/index.html", "/bg.png%00", "/bg%2", "/ASSETS/index-3f62.js",
      "/..\\index.html",
  };
  for (const char* path : rows) {
    const auto response = serve_page_file(files, "GET", path, scripts);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_TRUE(response.body().empty()) << path;
  }
}

TEST(PageServer, OnlyGetIsAllowed) {
  for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "get"}) {
    const auto response = serve_page_file(files, method, "/", scripts);
    EXPECT_EQ(response.status, 405) << method;
    EXPECT_TRUE(response.body().empty());
  }
}

// Both backends send this header with the document. The hash is the standard SHA-256 of the
// inline script's text, in base64 (Content Security Policy Level 3, hash-source).
TEST(PageServer, TheDocumentAllowsOnlyItsOwnFilesAndTheInlineScriptsItWasServedWith) {
  const auto response = serve_page_file(files, "GET", "/", scripts);
  EXPECT_EQ(response.content_security_policy, "script-src 'self' 'sha256-stOqLLY/TsH2a0ldKKMK4LxD5Cf4Gkt2GTDySQkt9mo='");
  // A script with an address is covered by 'self'; an empty inline script still has its hash.
  EXPECT_EQ(script_policy("<head><script type=\"module\" src=\"/a.js\"></script><script></script></head>"),
            "script-src 'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  for (const char* path : {"/bg.png", "/assets/index-3f62.js", "/assets/missing.js"}) {
    EXPECT_EQ(serve_page_file(files, "GET", path, scripts).content_security_policy, "") << path;
  }
}

TEST(PageServer, PercentEscapesNameFiles) {
  EXPECT_EQ(serve_page_file(files, "GET", "/assets/index%2D3f62.js", scripts).status, 200);
}

}  // namespace
