// The whole launcher as a player meets it: the real executable in a real window, driven through
// WebKitWebDriver with real clicks and typing, against the demo portal on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/demo_portal.hpp"
#include "e2e/display.hpp"
#include "e2e/launch_script.hpp"
#include "e2e/process.hpp"
#include "e2e/webdriver.hpp"
#include "support/files.hpp"
#include "support/nginx_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace duskmire::e2e;
using nlohmann::json;

// The test build's portal address, http://127.0.0.1:PORT.
int portal_port() {
  const std::string base = DUSKMIRE_PORTAL_BASE;
  return std::stoi(base.substr(base.rfind(':') + 1));
}

// The filters of the screen's layers that lie under an open dialog. The launcher's web view draws
// no backdrop filters, so these layers carry the dialog's blur themselves.
json filters_under_dialog(WebDriver& driver) {
  return driver.execute(
      "return [...document.querySelector('#root > div').children]"
      ".filter((layer) => !layer.querySelector('[role=dialog]'))"
      ".map((layer) => getComputedStyle(layer).filter);");
}

class LauncherRoad : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("duskmire-road-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "player");
    fs::create_directories(root_ / "data");

    ASSERT_EQ(run_command(std::string(DUSKMIRE_DEMO_PORTAL) + " make-client " + (root_ / "served").string()).status, 0);
    ASSERT_EQ(run_command(std::string(DUSKMIRE_MANIFEST_TOOL) + " " + (root_ / "served").string() +
                          " --url " + DUSKMIRE_PORTAL_BASE + "/client -o " + (root_ / "updater.json").string())
                  .status,
              0);

    // WebKitWebDriver starts this script; it runs the launcher in the player's folder and notes
    // how it ended.
    write_launch_script(root_ / "launch.sh", {.player = root_ / "player",
                                              .environment = {{"XDG_DATA_HOME", root_ / "data"}},
                                              .status_file = root_ / "launcher-status"});
  }

  void TearDown() override {
    driver_.reset();
    portal_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  void start_portal(const std::string& news_json = "") {
    std::vector<std::string> args = {"--port", std::to_string(portal_port()), "--client",
                                     (root_ / "served").string(), "--manifest",
                                     (root_ / "updater.json").string()};
    if (!news_json.empty()) {
      std::ofstream(root_ / "news.json") << news_json;
      args.insert(args.end(), {"--news", (root_ / "news.json").string()});
    }
    // Throws when the portal cannot listen, which ends the test at once.
    portal_ = start_demo_portal(root_, root_ / "portal.log", args);
  }

  WebDriver& open_launcher() {
    driver_ = std::make_unique<WebDriver>((root_ / "launch.sh").string());
    return *driver_;
  }

  std::string status_line() {
    return driver_->execute("return document.querySelector('[data-testid=status-line]')?.textContent ?? null;").get<std::string>();
  }

  void wait_for_status(const std::string& text, std::chrono::seconds limit = 60s) {
    try {
      driver_->find_by_text("p", text, limit);
    } catch (const std::exception&) {
      FAIL() << "status line never read \"" << text << "\"; it reads \"" << status_line() << "\"";
    }
  }

  std::optional<int> launcher_status(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const std::string text = read_text(root_ / "launcher-status");
      if (!text.empty()) return std::stoi(text);
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
  }

  fs::path root_;
  std::unique_ptr<ChildProcess> portal_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(LauncherRoad, ChecksUpdatesDownloadsThenStartsTheClientAndEnds) {
  start_portal();
  auto& driver = open_launcher();

  wait_for_status("Updates Available: 5 files");
  driver.wait_for("return document.querySelectorAll('[data-testid=news-card]').length === 4;");
  driver.find_by_text("b", "137");
  save_screenshot("road-1-updates-available");

  driver.click_text("button", "UPDATE");
  wait_for_status("Game is Ready!");
  driver.find_by_text("button", "PLAY GAME");
  save_screenshot("road-2-game-ready");

  // What the launcher wrote passes the operators' own check against the published manifest.
  const auto verify = run_command(std::string(DUSKMIRE_MANIFEST_TOOL) + " verify " +
                                  (root_ / "player" / "client_files").string() + " " +
                                  (root_ / "updater.json").string());
  EXPECT_EQ(verify.status, 0) << "stale after the download:\n" << verify.output;

  try {
    driver.click_text("button", "PLAY GAME");
  } catch (const std::exception&) {
    // The launcher may end before the driver hears back from the click.
  }
  EXPECT_EQ(launcher_status(60s), 0) << "waited 60 s for the launcher to end after PLAY GAME";
  const fs::path client_folder = fs::canonical(root_ / "player" / "client_files");
  // The client notes its working folder last, so the log is whole once that line is there.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string log = read_text(client_folder / "demo-client.log");
  while (log.find("working folder: ") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    log = read_text(client_folder / "demo-client.log");
  }
  EXPECT_NE(log.find("started with: --local-settings\n"), std::string::npos) << log;
  EXPECT_NE(log.find("working folder: " + client_folder.string() + "\n"), std::string::npos) << log;
}

TEST_F(LauncherRoad, AFileTheServerCannotGiveIsCountedAtTheEnd_NotCalledReady) {
  // Listed in the manifest but gone from the download server, which answers 404 for it.
  fs::remove(root_ / "served" / "data" / "things" / "duskmire.dat");
  start_portal();
  auto& driver = open_launcher();

  wait_for_status("Updates Available: 5 files");
  driver.click_text("button", "UPDATE");
  wait_for_status("Failed to download 1 of 5 files. Please try again.");
  // The closing progress came before the error and does not replace it; what came may be played,
  // and the check can run again.
  driver.settle();
  EXPECT_EQ(status_line(), "Failed to download 1 of 5 files. Please try again.");
  driver.find_by_text("button", "PLAY GAME");
  save_screenshot("road-download-failed");
  EXPECT_FALSE(fs::exists(root_ / "player" / "client_files" / "data" / "things" / "duskmire.dat"))
      << "the error page must not become the file";
  EXPECT_TRUE(fs::exists(root_ / "player" / "client_files" / "init.lua")) << "the other files are fetched";

  driver.click_text("button", "Check again");
  wait_for_status("Updates Available: 1 files");
  driver.find_by_text("button", "UPDATE");
  save_screenshot("road-download-failed-checked-again");
}

TEST_F(LauncherRoad, AGiftClaimSucceedsAndClosesItself_ASecondIsRefusedInRed) {
  start_portal();
  auto& driver = open_launcher();

  const auto open_dialog = [&] {
    driver.click_element(driver.find_by_text("button", "\U0001F381Presente de Inverno"));
    driver.find_by_text("h3", "Presente de Inverno");
  };
  const auto message_colour = [&](const std::string& text) {
    return driver.wait_for("const line = [...document.querySelectorAll('[role=dialog] p')]"
                           ".find((p) => p.textContent === " + json(text).dump() + ");"
                           "return line ? getComputedStyle(line).color : null;");
  };

  open_dialog();
  driver.type("#gift-character-name", "Aria Vex");
  driver.click_text("button", "Resgatar");
  EXPECT_EQ(message_colour("Presente entregue a Aria Vex!"), "rgb(74, 222, 128)");
  EXPECT_EQ(filters_under_dialog(driver), json::array({"blur(12px)", "blur(12px)", "blur(12px)"}))
      << "the background, its dimming and the content lie blurred under the dialog";
  save_screenshot("gift-1-granted");
  // Nobody touches it: the success's own timer closes the dialog and clears its message.
  driver.wait_for("return document.querySelector('[role=dialog]') === null;");

  open_dialog();
  EXPECT_EQ(driver.execute("return document.querySelectorAll('[role=dialog] p').length;"), 1)
      << "only the event's description; the granted message is gone";
  driver.type("#gift-character-name", "Aria Vex");
  driver.click_text("button", "Resgatar");
  EXPECT_EQ(message_colour("Aria Vex já resgatou este presente."), "rgb(248, 113, 113)");
  save_screenshot("gift-2-refused");
  // That no timer closes the dialog after a refusal is the page tests' to show, with fake timers.
  EXPECT_EQ(driver.execute("return document.querySelector('[role=dialog]') !== null;"), true)
      << "a refusal leaves the dialog open";
  EXPECT_EQ(driver.execute("return document.querySelector('#gift-character-name').value;"), "Aria Vex");
}

TEST_F(LauncherRoad, ANewsCardOpensTheReader) {
  start_portal();
  auto& driver = open_launcher();
  driver.wait_for("return document.querySelectorAll('[data-testid=news-card]').length === 4;");
  driver.click("[data-testid=news-card]");
  driver.find_by_text("[role=dialog] span", "News Update");
  EXPECT_NE(driver.execute("return document.querySelector('[role=dialog]').textContent;")
                .get<std::string>()
                .find("Winter Festival begins!"),
            std::string::npos);
  EXPECT_EQ(filters_under_dialog(driver), json::array({"blur(4px)", "blur(4px)", "blur(4px)"}));
  save_screenshot("news-reader");
  driver.click_text("button", "Fechar");
  driver.wait_for("return document.querySelector('[role=dialog]') === null;");
  EXPECT_EQ(filters_under_dialog(driver), json::array({"none", "none", "none"})) << "sharp again once it closes";
}

TEST_F(LauncherRoad, ALinkThatAsksForANewWindowOpensAPopUp_AndThePageStays) {
  auto& driver = open_launcher();
  const auto visible_windows = [] {
    const auto found = run_command("xdotool search --onlyvisible --class '^duskmire$' 2>/dev/null");
    return std::count(found.output.begin(), found.output.end(), '\n');
  };
  driver.find_by_text("button", "PLAY GAME");
  const auto before = visible_windows();
  driver.click_text("a", "SITE");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (visible_windows() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(visible_windows(), before + 1) << "waited 60 s for a pop-up window for a target=_blank link; "
                                           << describe_windows();
  EXPECT_EQ(driver.execute("return location.href;"), "app://main/");
}

TEST_F(LauncherRoad, AtTheSmallestWindowThePageHolds_TheGiftDialogKeepsTheKeyboard_AndTheLinksLeadToThePortal) {
  start_portal();
  auto& driver = open_launcher();
  wait_for_status("Updates Available: 5 files");
  driver.find_by_text("b", "137");

  // No link was configured for the test build: the site is the portal, and both chats lead there.
  EXPECT_EQ(driver.execute("return [...document.querySelectorAll('nav a')].map((a) => a.href);"),
            json::array({std::string(DUSKMIRE_PORTAL_BASE) + "/", std::string(DUSKMIRE_PORTAL_BASE) + "/",
                         std::string(DUSKMIRE_PORTAL_BASE) + "/"}));

  const auto window = wait_for_window("Duskmire", 30);
  ASSERT_TRUE(window);
  run_command("xdotool windowsize " + *window + " 400 300");
  driver.wait_for("return innerWidth === 820 && innerHeight === 600;");

  // Every part a player needs lies whole inside the window, and the header's parts side by side.
  const std::string problems_script = R"(
    const problems = [];
    const inside = (name, el) => {
      const r = el.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
        problems.push(`${name} at ${[r.left, r.top, r.right, r.bottom].map(Math.round)}`);
    };
    const header = document.querySelector('nav').parentElement;
    const [title, links, cluster] = [...header.children].map((el) => el.getBoundingClientRect());
    if (title.right > links.left || links.right > cluster.left) problems.push('header parts overlap');
    for (const [name, el] of [
      ['header', header],
      ['gift button', cluster.width && header.children[2].querySelector('button')],
      ['online pill', [...header.children[2].children].at(-1)],
      ['news heading', document.querySelector('h2')],
      ['update panel', document.querySelector('[role=progressbar]').parentElement],
      ...[...document.querySelectorAll('[role=dialog] button')].map((b) => [b.textContent, b]),
    ]) inside(name, el);
    return problems;)";
  EXPECT_EQ(driver.execute(problems_script), json::array());
  save_screenshot("road-smallest-window");

  driver.click_element(driver.find_by_text("button", "\U0001F381Presente de Inverno"));
  driver.wait_for("return document.activeElement?.id === 'gift-character-name';");
  EXPECT_EQ(driver.execute(problems_script), json::array());
  // Tab goes round the dialog's controls and never reaches the screen behind it. The claim button
  // takes part with no name typed: pressed, it says what is missing.
  std::vector<std::string> stops;
  for (int i = 0; i < 4; ++i) {
    driver.press_key("\uE004");
    stops.push_back(driver
                        .execute("const el = document.activeElement;"
                                 "return document.querySelector('[role=dialog]').contains(el)"
                                 " ? (el.id || el.textContent) : 'outside: ' + el.outerHTML.slice(0, 60);")
                        .get<std::string>());
  }
  EXPECT_EQ(stops, (std::vector<std::string>{"Cancelar", "Resgatar", "gift-character-name", "Cancelar"}));
  save_screenshot("road-smallest-window-gift");
  driver.press_key(" ");  // on "Cancelar", which Space presses
  driver.wait_for("return document.querySelector('[role=dialog]') === null;");
  driver.wait_for("return document.activeElement?.textContent === '\U0001F381Presente de Inverno';");
}

// One large file, served by nginx at 3 MiB/s: while it comes, and its name stays on the status
// line, the bar grows in the real window.
TEST_F(LauncherRoad, TheBarMovesDuringOneLargeFile) {
  namespace support = duskmire::test_support;
  if (!support::NginxServer::installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
  std::string big(24 << 20, '\0');
  std::uint64_t state = 20261216;
  for (char& byte : big) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    byte = static_cast<char>(state >> 56);
  }
  support::write_file(root_ / "site" / "data" / "big.pak", big);
  const support::NginxServer nginx(root_ / "site", root_ / "nginx", "limit_rate 3m;");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  std::ofstream(root_ / "updater.json")
      << json{{"url", nginx.base()}, {"files", {{"data/big.pak", support::zlib_crc_text(big)}}}}.dump();
  start_portal();
  auto& driver = open_launcher();

  wait_for_status("Updates Available: 1 files");
  driver.click_text("button", "UPDATE");
  wait_for_status("Downloading data/big.pak...");
  // The fill's drawn width against the track's, and the label over it.
  const std::string measure =
      "const fill = document.querySelector('[data-testid=progress-fill]').getBoundingClientRect();"
      "const track = document.querySelector('[data-testid=progress-track]').getBoundingClientRect();"
      "const label = document.querySelector('[data-testid=progress-track] [aria-hidden]');"
      "const line = document.querySelector('[data-testid=status-line]').textContent;"
      "return line === 'Downloading data/big.pak...' ? {share: fill.width / track.width, label: label?.textContent ?? ''}"
      " : {share: -1, line};";
  const json first = driver.wait_for("const seen = (() => {" + measure + "})(); return seen.share > 0.02 ? seen : null;");
  const json later = driver.wait_for("const seen = (() => {" + measure + "})();"
                                     "return seen.share > " + std::to_string(first["share"].get<double>() + 0.1) +
                                     " || seen.share < 0 ? seen : null;");
  EXPECT_GT(later["share"].get<double>(), first["share"].get<double>())
      << "the bar grew while the same file was still on the status line: first " << first.dump() << ", later "
      << later.dump();
  EXPECT_LT(later["share"].get<double>(), 1.0);
  EXPECT_NE(first["label"], later["label"]) << "and so did its percentage";
  wait_for_status("Game is Ready!");
  EXPECT_TRUE(support::read_file(root_ / "player" / "client_files" / "data" / "big.pak") == big);
}

// The portal goes away between the start-up check and the press of UPDATE: the download cannot
// fetch its manifest, says so, and the page leaves "Preparing download..." for the failure, with
// the check to run again and UPDATE to press again.
TEST_F(LauncherRoad, AnUpdateThatCannotFetchItsManifestSaysSo_AndCanBeTriedAgain) {
  start_portal();
  auto& driver = open_launcher();
  wait_for_status("Updates Available: 5 files");
  portal_.reset();  // the demo portal is stopped

  driver.click_text("button", "UPDATE");
  wait_for_status("Failed to connect to update server.");
  driver.find_by_text("button", "Check again");
  EXPECT_EQ(driver.execute("return [...document.querySelectorAll('button')].find((b) => b.textContent === 'UPDATE')"
                           "?.disabled ?? null;"),
            false)
      << "UPDATE can be pressed again";

  // Back again, the portal's check finds the files, and the update goes through.
  start_portal();
  driver.click_text("button", "Check again");
  wait_for_status("Updates Available: 5 files");
  driver.click_text("button", "UPDATE");
  wait_for_status("Game is Ready!");
}

TEST_F(LauncherRoad, WithThePortalDownTheStatusLineSaysSo_AndTheInstalledClientCanStillBeStarted) {
  auto& driver = open_launcher();
  wait_for_status("Failed to connect to update server.");
  driver.find_by_text("button", "PLAY GAME");
  driver.find_by_text("button", "Check again");
  driver.find_by_text("[data-testid=news-note]", "Notícias indisponíveis no momento.");
  driver.find_by_text("[data-testid=online-pill]", "Status indisponível");
  EXPECT_EQ(driver.execute("return document.querySelectorAll('[data-testid=news-card]').length;"), 0);
  EXPECT_EQ(driver.execute("return document.body.textContent.includes('Online:');"), false) << "no count is known";
  save_screenshot("portal-down");

  // With no client in the folder, PLAY GAME reports and the launcher stays.
  driver.click_text("button", "PLAY GAME");
  wait_for_status("Failed to start client.");
  // The failure is shown by a launcher that still answers, and that has not ended.
  EXPECT_EQ(driver.execute("return location.href;"), "app://main/");
  EXPECT_FALSE(launcher_status(0s));
}

}  // namespace
