#include "update/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace duskmire::update {
namespace {

TEST(Addresses, OnlyAbsoluteHttpAddressesWithAHostAreDownloadBases) {
  for (const char* good : {"http://d.example/c", "https://files.example.org/client", "HTTPS://Files.Example/x",
                           "http://127.0.0.1:48400/client", "http://user@host/x", "http://[::1]:80/x", "https://h"}) {
    EXPECT_TRUE(is_http_address(good)) << good;
  }
  for (const char* bad : {"", "not a url", "ftp://x/y", "file:///etc/passwd", "http:/x", "http:///x", "//host/x",
                          "/client", "client", "http://", "http://:80/x", "http://user@/x", "https://h/a b",
                          "https://h/\x01", "javascript:alert(1)", " https://h/x", "https://h/x\n"}) {
    EXPECT_FALSE(is_http_address(bad)) << bad;
  }
}

TEST(Addresses, IndexReferencesResolveAsRfc3986Says) {
  // RFC 3986, section 5.4.1, as far as they name something fetchable.
  const std::string base = "http://a/b/c/d;p?q";
  struct Row {
    const char* reference;
    const char* resolved;
  };
  const Row rows[] = {
      {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},        {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},              {"//g", "http://g"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},       {"#s", "http://a/b/c/d;p?q#s"},   {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},   {";x", "http://a/b/c/;x"},        {"g;x", "http://a/b/c/g;x"},
      {".", "http://a/b/c/"},            {"./", "http://a/b/c/"},          {"..", "http://a/b/"},
      {"../", "http://a/b/"},            {"../g", "http://a/b/g"},         {"../..", "http://a/"},
      {"../../g", "http://a/g"},         {"../../../g", "http://a/g"},     {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},           {"g.", "http://a/b/c/g."},        {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},      {"g/../h", "http://a/b/c/h"},     {"https://cdn.example/i", "https://cdn.example/i"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(resolve_reference(base, row.reference), std::optional<std::string>(row.resolved)) << row.reference;
  }
  // Beside the manifest, as an operator writes it.
  EXPECT_EQ(resolve_reference("https://portal.example.org/launcher_web_api/updater.php", "indexes/data.pak.index"),
            "https://portal.example.org/launcher_web_api/indexes/data.pak.index");
  for (const char* bad : {"", "ftp://x/i", "a b", "mailto:x", "x\n"}) {
    EXPECT_EQ(resolve_reference(base, bad), std::nullopt) << bad;
  }
  EXPECT_EQ(resolve_reference("not a url", "g"), std::nullopt);
}

}  // namespace
}  // namespace duskmire::update
