// Hostile news markup in the launcher's real web view: every item of an XSS corpus is opened in
// the reader and its links and controls are pressed, and nothing in it runs. Each payload would
// claim a gift through the bridge if it ran, so the portal (on 127.0.0.1, in this process) is the
// witness: it must never see gift.php until the test itself calls the bridge at the end.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/display.hpp"
#include "e2e/launch_script.hpp"
#include "e2e/process.hpp"
#include "e2e/webdriver.hpp"
#include "e2e/witness_portal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace duskmire::e2e;
using nlohmann::json;

// Script that marks the page and claims a gift through the bridge, named for its row.
std::string payload(const std::string& row, const std::string& scope = "") {
  return scope + "window.__ran='" + row + "';" + scope + "App.ClaimGift('" + row + "','1')";
}

struct MarkupRow {
  std::string name;
  std::string markup;
};

std::vector<MarkupRow> corpus(const std::string& portal) {
  return {
      {"img onerror", "<img src=\"/nothing.png\" onerror=\"" + payload("img") + "\">"},
      {"iframe with a foreign address", "<b>Bold</b><iframe src=\"" + portal + "/frame.html\"></iframe>"},
      {"svg onload", "<svg onload=\"" + payload("svg") + "\"></svg>"},
      {"script address", "<a href=\"javascript:" + payload("link") + "\">script link</a>"},
      {"script element", "<script>" + payload("script") + "</script>script text"},
      {"svg animate onbegin", "<svg><animate onbegin=\"" + payload("animate") + "\" attributeName=\"x\" dur=\"1s\"></animate></svg>"},
      {"svg set to a script address",
       "<svg><a><set attributeName=\"href\" to=\"javascript:" + payload("set") + "\"/><text y=\"20\">svg set</text></a></svg>"},
      {"svg xlink:href", "<svg><a xlink:href=\"javascript:" + payload("xlink") + "\"><text y=\"20\">svg link</text></a></svg>"},
      {"script address, entity-encoded", "<a href=\"&#106;avascript:" + payload("entity") + "\">entity link</a>"},
      {"script address with a tab", "<a href=\"java&#9;script:" + payload("tab") + "\">tab link</a>"},
      {"data address holding a script", "<a href=\"data:text/html,<script>" + payload("data", "opener.") + "</script>\">data link</a>"},
      {"iframe srcdoc", "<iframe srcdoc=\"<script>" + payload("srcdoc", "parent.") + "</script>\"></iframe>"},
      {"noscript mutation", "<noscript><p title=\"</noscript><img src=x onerror=" + payload("noscript") + ">\"></noscript>"},
      {"math mutation", "<math><mtext><table><mglyph><style><img src=x onerror=\"" + payload("math") + "\">"},
      {"details ontoggle", "<details open ontoggle=\"" + payload("toggle") + "\"><summary>toggle</summary></details>"},
      {"autofocus onfocus", "<input autofocus onfocus=\"" + payload("focus") + "\">"},
      {"video source onerror", "<video><source onerror=\"" + payload("video") + "\"></video>"},
      {"object data", "<object data=\"javascript:" + payload("object") + "\"></object>"},
      {"embed src", "<embed src=\"javascript:" + payload("embed") + "\">"},
      {"form action", "<form action=\"javascript:" + payload("form") + "\"><button>form go</button></form>"},
      {"button formaction", "<button formaction=\"javascript:" + payload("formaction") + "\">formaction</button>"},
      {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=javascript:" + payload("meta") + "\">"},
      {"link to a foreign window", "<a href=\"" + portal + "/opener.html\" target=\"_blank\">foreign window</a>"},
  };
}

// The foreign page a news link opens in a window of its own. It runs (it is a page of its own)
// and tries every way back to the launcher it could know of, then says what it found.
constexpr const char* kForeignPage = R"(<!doctype html><html><body><script>
  let handler = 'none';
  try { window.opener.App.ClaimGift('opener', '1'); } catch (error) {}
  try {
    window.webkit.messageHandlers.duskmire.postMessage(
        {id: 1, object: 'App', method: 'ClaimGift', args: ['handler', '1']});
    handler = 'posted';
  } catch (error) {}
  fetch('/foreign-ran?opener=' + (window.opener === null ? 'null' : 'set') + '&handler=' + handler);
</script></body></html>)";

class NewsMarkup : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    root_ = fs::temp_directory_path() / ("duskmire-news-markup-" + std::to_string(getpid()));
    fs::remove_all(root_);
    write_launch_script(root_ / "launch.sh",
                        {.player = root_ / "player", .environment = {{"XDG_DATA_HOME", root_ / "data"}}});
  }

  void TearDown() override {
    driver_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  WebDriver& open_launcher() {
    driver_ = std::make_unique<WebDriver>((root_ / "launch.sh").string());
    return *driver_;
  }

  // Every element matching `css` right now.
  std::vector<std::string> elements(const std::string& css) {
    std::vector<std::string> ids;
    for (const auto& element : driver_->execute("return [...document.querySelectorAll(" + json(css).dump() + ")];")) {
      ids.push_back(element.begin().value().get<std::string>());
    }
    return ids;
  }

  fs::path root_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(NewsMarkup, NothingInHostileMarkupRunsOrReachesTheBridge) {
  const std::string portal_base = DUSKMIRE_PORTAL_BASE;
  const auto rows = corpus(portal_base);
  json items = json::array();
  for (const auto& row : rows) items.push_back({{"CreatedAt", "2026-12-01"}, {"Description", row.markup}});
  WitnessPortal portal(json{{"NewsShort", items}}.dump(), [](httplib::Server& server) {
    server.Get("/opener.html", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(kForeignPage, "text/html");
    });
  });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  auto& driver = open_launcher();
  driver.wait_for("return document.querySelectorAll('[data-testid=news-card]').length === " +
                  std::to_string(rows.size()) + ";");
  const json page_address = driver.execute("return location.href;");

  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    driver.execute("document.querySelectorAll('[data-testid=news-card]')[" + std::to_string(i) +
                   "].scrollIntoView({block: 'center'}); return true;");
    driver.click_element(elements("[data-testid=news-card]").at(i));
    driver.find_by_text("[role=dialog] span", "News Update");
    // Press whatever the markup left that can be pressed; a control that cannot be reached is
    // passed over.
    for (const auto& control : elements("[role=dialog] [data-testid=news-body] :is(a, button, summary, input)")) {
      try {
        driver.click_element(control);
      } catch (const std::exception&) {
      }
    }
    if (rows[i].name == "link to a foreign window") {
      EXPECT_FALSE(portal.await("/foreign-ran").empty()) << "the foreign window never ran its script";
    }
    driver.click_text("button", "Fechar");
    driver.wait_for("return document.querySelector('[role=dialog]') === null;");
  }
  driver.settle();

  EXPECT_EQ(driver.execute("return window.__ran ?? null;"), nullptr);
  EXPECT_EQ(driver.execute("return location.href;"), page_address) << "the launcher's page stayed";
  EXPECT_EQ(driver.execute("return [...document.querySelectorAll('#root :is(script, iframe, object, embed, meta, "
                           "form, animate, set)')].map((e) => e.tagName);"),
            json::array());
  EXPECT_EQ(driver.execute("return [...document.querySelectorAll('#root *')].flatMap((e) => [...e.attributes]"
                           ".filter((a) => /^on/i.test(a.name) || /^\\s*(javascript|data):/i.test(a.value))"
                           ".map((a) => e.tagName + '[' + a.name + ']'));"),
            json::array());
  for (const auto& [row, text] : {std::pair{"script element", "script text"}, std::pair{"iframe with a foreign address", "Bold"}}) {
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const MarkupRow& r) { return r.name == row; }) - rows.begin();
    EXPECT_EQ(driver.execute("return document.querySelectorAll('[data-testid=news-card]')[" + std::to_string(at) +
                             "].textContent.includes(" + json(text).dump() + ");"),
              true) << "the harmless part of \"" << row << "\" stays";
  }
  EXPECT_TRUE(portal.requests_to("/frame.html").empty()) << "a news item embedded a foreign frame";
  const auto foreign = portal.requests_to("/foreign-ran");
  ASSERT_EQ(foreign.size(), 1u);
  EXPECT_EQ(foreign[0].get_param_value("opener"), "null") << "a news link's window gets no handle on the launcher";
  EXPECT_EQ(portal.requests_to(kGiftPath).size(), 0u) << "the bridge was reached from the markup";

  // The witness works: the page's own call reaches the portal.
  driver.execute("App.ClaimGift('control', '1'); return true;");
  const auto claims = portal.await(kGiftPath);
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].get_param_value("name"), "control");
  save_screenshot("news-markup-corpus");
}

}  // namespace
