// The launcher's page loaded again in its view, as the shell does when the page's process has
// been ended: the new document runs the page's start-up again and is told the latest of each event
// the service sent before it existed, which went with the old document.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "e2e/display.hpp"
#include "e2e/launch_script.hpp"
#include "e2e/process.hpp"
#include "e2e/webdriver.hpp"
#include "e2e/witness_portal.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace duskmire::e2e;

constexpr const char* kUpdaterPath = "/launcher_web_api/updater.php";

TEST(PageReload, TheReloadedPageIsToldTheLatestOfEachEventTheServiceSent) {
  if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
  const fs::path root = fs::temp_directory_path() / ("duskmire-reload-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "player");
  fs::create_directories(root / "data");

  // The first check reads a manifest it cannot parse ("updateError"); the reloaded page's own check
  // then waits, so the error it shows can only have come from the replay.
  std::atomic<int> manifests{0};
  std::atomic<bool> release{false};
  WitnessPortal portal(R"({"NewsShort": []})", [&](httplib::Server& server) {
    server.Get(kUpdaterPath, [&](const httplib::Request&, httplib::Response& response) {
      if (manifests++ > 0) {
        for (int waited = 0; waited < 600 && !release; ++waited) std::this_thread::sleep_for(100ms);
      }
      response.set_content("not a manifest", "application/json");
    });
  });
  ASSERT_TRUE(portal.bound()) << "port " << portal_port() << " is taken: is another launcher test running?";
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_on_exit{release};

  const fs::path script = root / "launch.sh";
  write_launch_script(script, {.player = root / "player", .environment = {{"XDG_DATA_HOME", root / "data"}}});
  {
    WebDriver driver(script.string());
    // The check's "updateError", which stays on the status line.
    driver.find_by_text("p", "Invalid JSON from server.");

    driver.execute("window.__before = true; return true;");
    driver.refresh();
    ASSERT_EQ(driver.execute("return window.__before === undefined && typeof App === 'object';"), true)
        << "the document was not replaced";
    // The new document asked for its own check, which now waits.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (manifests < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited 60 s for the reloaded page's own check";
      std::this_thread::sleep_for(50ms);
    }
    driver.find_by_text("p", "Invalid JSON from server.");
  }
  fs::remove_all(root);
}

}  // namespace
