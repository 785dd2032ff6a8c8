// The web view asks for the page's files by path, and a page that went wrong could ask for any.
// A cleaned path is a plain web-root relative name that stays the same when cleaned again, and
// serving never answers with anything but a carried file or an empty refusal.
#include <array>

#include "invariant.hpp"
#include "shell/page_server.hpp"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Every byte escaped, so that cleaning it again sees exactly these bytes.
std::string escape_all(std::string_view name) {
  std::string out;
  for (const char c : name) {
    if (c == '/') {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

const std::array<duskmire::shell::PageFile, 3> kFiles = {{
    {"index.html", "<!doctype html><html><head><title>t</title></head><body></body></html>"},
    {"assets/index.js", "export {};"},
    {"assets/a b.png", "\x89PNG\r\n\x1a\n"},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace duskmire::shell;
  const std::string_view path = duskmire::fuzz::as_text(data, size);

  if (const auto name = clean_page_path(path)) {
    FUZZ_EXPECT(name->find('\0') == std::string::npos);
    FUZZ_EXPECT(!name->starts_with('/') && !name->ends_with('/'));
    FUZZ_EXPECT(name->find("//") == std::string::npos);
    for (std::size_t start = 0; start <= name->size();) {
      const std::size_t end = std::min(name->find('/', start), name->size());
      const std::string_view part = std::string_view(*name).substr(start, end - start);
      FUZZ_EXPECT(name->empty() || (part != "." && part != ".." && !part.empty()));
      start = end + 1;
    }
    FUZZ_EXPECT(clean_page_path("/" + escape_all(*name)) == *name);
  }

  const PageResponse response = serve_page_file(kFiles, "GET", path, "<script>bridge()</script>");
  FUZZ_EXPECT(response.status == 200 || response.status == 404);
  if (response.status == 404) {
    FUZZ_EXPECT(response.body().empty() && response.content_type.empty());
  } else {
    bool carried = response.body().find("bridge()") != std::string_view::npos;
    for (const auto& file : kFiles) carried |= response.body() == file.bytes;
    FUZZ_EXPECT(carried);
  }
  return 0;
}
