// What the player is told when something fails, read from the real launcher in a real window and
// driven from the keyboard: a check that failed stays on the status line and can be run again,
// replies the portal did not give are said to be missing, and the dialogs close on Escape, claim
// on Enter and say what is missing. The portal on 127.0.0.1, in this process, serves what each
// test needs and witnesses what the launcher asked for.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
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

constexpr const char* kUpdater = "/launcher_web_api/updater.php";
constexpr const char* kTab = "\uE004";
constexpr const char* kEnter = "\uE007";
constexpr const char* kEscape = "\uE00C";

// What a proxy in front of a portal that is down answers.
constexpr const char* kBadGateway =
    "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway</h1></center>"
    "<hr><center>nginx</center></body></html>";

// Replies a test may change while the launcher runs; the portal's handlers read them at each request.
class Replies {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string type = "application/json";
  };
  void set(const std::string& path, Reply reply) {
    const std::lock_guard guard(lock_);
    replies_[path] = std::move(reply);
  }
  // Serves `path` from what was last set for it.
  void serve(httplib::Server& server, const std::string& path, Reply first) {
    set(path, std::move(first));
    server.Get(path, [this, path](const httplib::Request&, httplib::Response& response) {
      const std::lock_guard guard(lock_);
      const Reply& reply = replies_.at(path);
      response.status = reply.status;
      response.set_content(reply.body, reply.type);
    });
  }

 private:
  std::mutex lock_;
  std::map<std::string, Reply> replies_;
};

// The toolkit's own pop-up windows on the screen now (tooltips and menus): shown windows that the
// window manager does not handle, as GTK makes them.
std::vector<std::string> shown_popups() {
  std::vector<std::string> popups;
  std::istringstream tree(run_command("xwininfo -root -children").output);
  for (std::string line; std::getline(tree, line);) {
    // The lines of the children read `     0x400052 "name": ("class" "Class")  158x45+888+558 ...`;
    // the heading lines name the root and its parent.
    const auto at = line.find_first_not_of(' ');
    if (at == std::string::npos || at == 0 || line.compare(at, 2, "0x") != 0) continue;
    const std::string id = line.substr(at, line.find(' ', at) - at);
    const std::string info = run_command("xwininfo -id " + id).output;
    if (info.find("Map State: IsViewable") != std::string::npos &&
        info.find("Override Redirect State: yes") != std::string::npos) {
      popups.push_back(line.substr(at));
    }
  }
  return popups;
}

class PlayerIsTold : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("duskmire-told-" + std::to_string(getpid()) + "-" + test->name());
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

  std::string status_line() {
    return driver_->execute("return document.querySelector('[data-testid=status-line]')?.textContent ?? null;").dump();
  }

  void wait_for_status(const std::string& text) {
    try {
      driver_->wait_for("return document.querySelector('[data-testid=status-line]')?.textContent === " +
                        json(text).dump() + ";");
    } catch (const std::exception&) {
      FAIL() << "waited 60 s for the status line to read \"" << text << "\"; it reads " << status_line();
    }
  }

  // What has the keyboard focus, named by its test id, its id, its label or its text.
  std::string focused() {
    return driver_
        ->execute("const el = document.activeElement;"
                  "return el.dataset.testid || el.id || el.getAttribute('aria-label') || el.textContent;")
        .get<std::string>();
  }

  // Presses Tab until `name` has the focus; fails naming every stop on the way.
  void tab_to(const std::string& name) {
    std::string stops;
    for (int i = 0; i < 30; ++i) {
      driver_->press_key(kTab);
      const std::string now = focused();
      if (now == name) return;
      stops += " > " + now;
    }
    FAIL() << "Tab never reached \"" << name << "\"; it went" << stops;
  }

  json main_button() {
    return driver_->execute(
        "const b = [...document.querySelectorAll('button')].find((b) => /^(UPDATE|PLAY GAME)$/.test(b.textContent));"
        "return b ? {label: b.textContent, disabled: b.disabled} : null;");
  }

  fs::path root_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(PlayerIsTold, ABadGatewayPageFromTheUpdaterStaysOnTheStatusLine_AndTheCheckRunsAgainFromTheKeyboard) {
  Replies replies;
  WitnessPortal portal(R"({"NewsShort": []})", [&](httplib::Server& server) {
    replies.serve(server, kUpdater, {.status = 502, .body = kBadGateway, .type = "text/html"});
  });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  auto& driver = open_launcher();
  wait_for_status("Invalid JSON from server.");
  // Once the news and the status have come too, and the page has drawn them, the error is still there.
  driver.wait_for("return document.querySelector('[data-testid=news-note]') !== null && "
                  "document.querySelector('[data-testid=online-pill]') !== null;");
  driver.settle();
  EXPECT_EQ(status_line(), json("Invalid JSON from server.").dump());
  EXPECT_EQ(main_button(), json({{"label", "PLAY GAME"}, {"disabled", false}})) << "what is installed can be played";
  EXPECT_EQ(driver.execute("return getComputedStyle(document.querySelector('[data-testid=status-line]')).color;"),
            "rgb(248, 113, 113)");
  ASSERT_EQ(portal.requests_to(kUpdater).size(), 1u);
  save_screenshot("told-1-bad-gateway");

  // The portal is back; the player checks again, from the keyboard, without a restart.
  replies.set(kUpdater, {.body = json{{"url", std::string(DUSKMIRE_PORTAL_BASE) + "/client"},
                                      {"files", {{"init.lua", "00000000"}}}}
                                     .dump()});
  driver.execute(
      "const line = document.querySelector('[data-testid=status-line]');"
      "window.statusTexts = [];"
      "new MutationObserver(() => window.statusTexts.push(line.textContent))"
      "  .observe(line, {childList: true, characterData: true, subtree: true});"
      "return true;");
  tab_to("Check again");
  driver.press_key(kEnter);
  wait_for_status("Updates Available: 1 files");
  EXPECT_EQ(portal.requests_to(kUpdater).size(), 2u) << "the check ran again";
  EXPECT_EQ(driver.execute("return window.statusTexts;"), json::array({"Checking for Updates...", "Updates Available: 1 files"}));
  EXPECT_EQ(main_button(), json({{"label", "UPDATE"}, {"disabled", false}}));
  EXPECT_EQ(driver.execute("return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Check again');"), false);
  EXPECT_EQ(focused(), "UPDATE") << "the control went; the next thing to do has the focus";
  save_screenshot("told-2-checked-again");
}

TEST_F(PlayerIsTold, RepliesThePortalDidNotGiveAreSaidToBeMissing) {
  Replies replies;
  WitnessPortal portal("", [&](httplib::Server& server) {
    replies.serve(server, "/launcher_web_api/news.php", {});
    replies.serve(server, "/launcher_web_api/status.php", {});
  });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";

  struct Row {
    std::string name;
    Replies::Reply news;
    Replies::Reply status;
    std::string note;
    std::string pill;
  };
  const std::vector<Row> rows = {
      {"failed", {.status = 500, .body = kBadGateway, .type = "text/html"}, {.status = 502, .body = kBadGateway, .type = "text/html"},
       "Notícias indisponíveis no momento.", "Status indisponível"},
      {"empty", {.body = R"({"NewsShort": []})"}, {.body = R"({"ServerInfo": {"name": "Duskmire"}})"},
       "Nenhuma notícia por enquanto.", "Online: ?"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    replies.set("/launcher_web_api/news.php", row.news);
    replies.set("/launcher_web_api/status.php", row.status);
    auto& driver = open_launcher();
    driver.wait_for("return document.querySelector('[data-testid=news-note]')?.textContent === " + json(row.note).dump() + ";");
    driver.wait_for("return document.querySelector('[data-testid=online-pill]')?.textContent === " + json(row.pill).dump() + ";");
    EXPECT_EQ(driver.execute("const dot = getComputedStyle(document.querySelector('[data-testid=online-dot]'));"
                             "return [dot.backgroundColor, dot.animationName];"),
              json::array({"rgb(107, 114, 128)", "none"}))
        << "a grey dot that does not pulse: nothing is known to be online";
    EXPECT_EQ(driver.execute("return document.querySelectorAll('[data-testid=news-card]').length;"), 0);
    save_screenshot("told-3-missing-replies-" + row.name);
    driver_.reset();
  }
}

TEST_F(PlayerIsTold, TheDialogsFollowTheKeyboard_AndNoTooltipLiesOverThem) {
  WitnessPortal portal(R"({"NewsShort": [{"CreatedAt": "2026-12-01", "Description": "Winter Festival begins!"}]})");
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";
  auto& driver = open_launcher();
  const std::string gift_label = "\U0001F381Presente de Inverno";

  // The pointer rests on the gift button until its tooltip shows, then presses it.
  const std::string gift = driver.find_by_text("button", gift_label);
  driver.move_pointer_to(gift);
  driver.wait_for("return getComputedStyle(document.querySelector('[data-testid=gift-tooltip]')).opacity === '1';");
  driver.click_element(gift);
  driver.wait_for("return document.activeElement?.id === 'gift-character-name';");
  driver.settle();
  EXPECT_EQ(shown_popups(), std::vector<std::string>{}) << "a window of the toolkit lies over the dialog";
  EXPECT_EQ(driver.execute("const tip = document.querySelector('[data-testid=gift-tooltip]').getBoundingClientRect();"
                           "const at = document.elementFromPoint(tip.x + tip.width / 2, tip.y + tip.height / 2);"
                           "return document.querySelector('[role=dialog]').parentElement.contains(at);"),
            true)
      << "the dialog's overlay lies over the page's own tooltip";
  save_screenshot("told-4-gift-dialog-open");

  // Enter with no name says what is missing, politely, and sends nothing.
  driver.press_key(kEnter);
  driver.find_by_text("[role=dialog] [role=status] p", "Digite o nome do personagem.");
  EXPECT_EQ(driver.execute("return getComputedStyle(document.querySelector('[role=dialog] [role=status] p')).color;"),
            "rgb(248, 113, 113)");
  EXPECT_EQ(focused(), "gift-character-name");
  save_screenshot("told-5-gift-name-missing");

  // Enter with a name claims it.
  driver.type("#gift-character-name", "Aria Vex");
  driver.press_key(kEnter);
  const auto claims = portal.await(kGiftPath);
  ASSERT_EQ(claims.size(), 1u) << "waited 60 s for the claim that Enter sends";
  EXPECT_EQ(claims[0].get_param_value("name"), "Aria Vex");
  EXPECT_EQ(claims[0].get_param_value("gift_id"), "winter");
  driver.find_by_text("[role=dialog] [role=status] p", "no");

  // Escape closes it, and the keyboard is back on the gift button.
  driver.press_key(kEscape);
  driver.wait_for("return document.querySelector('[role=dialog]') === null;");
  EXPECT_EQ(focused(), gift_label);

  // The news reader too.
  tab_to("news-card");
  driver.press_key(kEnter);
  driver.find_by_text("[role=dialog] span", "News Update");
  EXPECT_EQ(focused(), "news-body");
  driver.press_key(kEscape);
  driver.wait_for("return document.querySelector('[role=dialog]') === null;");
  EXPECT_EQ(focused(), "news-card");
}

}  // namespace
