#include "bridge/webview2_scripts.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/transport_script.hpp"

namespace duskmire::bridge::webview2 {
namespace {

TEST(WebView2Scripts, ADeliveryRunsOnlyInADocumentOfOurOrigin) {
  EXPECT_EQ(delivery_script(R"([{"kind":"result","id":1,"value":"</script>"}])"),
            R"(if(location.origin==="https://duskmire.invalid"&&window.__duskmireDeliver))"
            R"(window.__duskmireDeliver([{"kind":"result","id":1,"value":"</script>"}]))");
}

TEST(WebView2Scripts, TheTransportIsForOurTopDocumentAndCarriesTheSecretAsJson) {
  const std::string script = transport_script("0123456789abcdef0123456789abcdef");
  EXPECT_NE(script.find(R"(if (window !== window.top || location.origin !== "https://duskmire.invalid") return;)"),
            std::string::npos)
      << script;
  EXPECT_NE(script.find(std::string(kTransportSecretMarker) + "\"0123456789abcdef0123456789abcdef\";"), std::string::npos)
      << script;
  EXPECT_NE(script.find("var channel = window.chrome.webview;"), std::string::npos) << script;
}

TEST(WebView2Scripts, OnlyAddressesOfExactlyOurOriginHaveAPath) {
  struct Row {
    const char* uri;
    std::optional<std::string> path;
  };
  const Row rows[] = {
      {"https://duskmire.invalid", "/"},
      {"https://duskmire.invalid/", "/"},
      {"https://duskmire.invalid/assets/a.js?v=1#x", "/assets/a.js"},
      {"https://duskmire.invalid.example/", std::nullopt},
      {"https://duskmire.invalid:443/", std::nullopt},
      {"http://duskmire.invalid/", std::nullopt},
      {"chrome-error://chromewebdata/", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto path = own_origin_path(row.uri);
    EXPECT_EQ(path ? std::optional<std::string>(std::string(*path)) : std::nullopt, row.path) << row.uri;
  }
}

}  // namespace
}  // namespace duskmire::bridge::webview2
