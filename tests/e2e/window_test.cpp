// The launcher executable in a real window: what the user sees of start-up and of its ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/display.hpp"
#include "e2e/process.hpp"
#include "e2e/window_close.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace duskmire::e2e;

class LauncherWindow : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    root_ = fs::temp_directory_path() /
            ("duskmire-window-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "data");
  }
  void TearDown() override {
    launcher_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string start_and_wait_for_window() {
    launcher_ = std::make_unique<ChildProcess>(
        DUSKMIRE_LAUNCHER, root_ / "work",
        std::map<std::string, std::string>{{"XDG_DATA_HOME", (root_ / "data").string()}},
        root_ / "stderr.txt");
    auto window = wait_for_window("Duskmire", 60, launcher_->pid());
    if (!window) {
      ADD_FAILURE() << "waited 60 s for a visible window titled Duskmire; saw " << describe_windows(launcher_->pid())
                    << "; launcher " << (launcher_->wait_for_exit(0ms) ? "ended" : "still running")
                    << "; its stderr: " << stderr_text();
    }
    return window.value_or("");
  }

  std::string stderr_text() const { return read_text(root_ / "stderr.txt"); }

  fs::path root_;
  std::unique_ptr<ChildProcess> launcher_;
};

TEST_F(LauncherWindow, OpensTitledDuskmire_AtItsSize_Centred_AndKeepsItsProfileInTheDataFolder) {
  const auto window = start_and_wait_for_window();
  ASSERT_FALSE(window.empty());
  // The window shows on the first load; the page's picture and text are drawn a moment later.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int colours = 0;
  while ((colours = read_screen(window).colours) < 64 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(colours, 64) << "waited 60 s for the page to be drawn; the window shows " << colours << " colours";
  save_screenshot("launcher-window");

  const auto geometry = window_geometry(window);
  EXPECT_EQ(geometry.width, 1100);
  EXPECT_EQ(geometry.height, 820);
  const auto screen = screen_geometry();
  EXPECT_NEAR(geometry.x, (screen.width - 1100) / 2, 1);
  EXPECT_NEAR(geometry.y, (screen.height - 820) / 2, 1);

  EXPECT_TRUE(fs::is_directory(root_ / "data" / "duskmire")) << "profile folder named after the executable";
  for (const auto& entry : fs::directory_iterator(root_ / "work")) {
    ADD_FAILURE() << "the launcher wrote into its working folder: " << entry.path();
  }
}

// Waits until the window has the given size; fails naming the size it kept.
void expect_window_size(const std::string& window, int width, int height, const std::string& after) {
  Geometry seen;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = window_geometry(window);
    if (seen.width == width && seen.height == height) return;
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << after << ": waited for " << width << "x" << height << ", the window stayed "
                << seen.width << "x" << seen.height;
}

TEST_F(LauncherWindow, CannotBeMadeSmallerThan820x600_ButResizesFreelyAboveIt) {
  const auto window = start_and_wait_for_window();
  ASSERT_FALSE(window.empty());

  // What a window manager reads to stop the user's drag at the minimum.
  const auto hints = run_command("xprop -id " + window + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.output.find("program specified minimum size: 820 by 600"), std::string::npos)
      << hints.output;

  // Without a window manager nothing stands between an outside resize and the window; the
  // window itself goes back to its minimum.
  run_command("xdotool windowsize " + window + " 400 300");
  expect_window_size(window, 820, 600, "resized to 400x300");
  save_screenshot("window-at-minimum-820x600");
  run_command("xdotool windowsize " + window + " 700 900");
  expect_window_size(window, 820, 900, "resized to 700x900");
  run_command("xdotool windowsize " + window + " 1300 640");
  expect_window_size(window, 1300, 640, "resized to 1300x640");
}

TEST_F(LauncherWindow, ClosingTheWindowEndsTheLauncherWithStatusZero) {
  const auto window = start_and_wait_for_window();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(request_window_close(window));
  EXPECT_EQ(launcher_->wait_for_exit(60s), 0) << "waited 60 s for the launcher to end after the close request";
}

TEST_F(LauncherWindow, ACrashedWebProcessShowsAnErrorBoxThenEndsWithStatusMinusOne) {
  const auto window = start_and_wait_for_window();
  ASSERT_FALSE(window.empty());

  const auto web_process = run_command("pgrep -P " + std::to_string(launcher_->pid()) +
                                       " -f WebKitWebProcess");
  ASSERT_EQ(web_process.status, 0) << "no web process under the launcher";
  std::istringstream pids(web_process.output);
  for (std::string pid; pids >> pid;) run_command("kill -KILL " + pid);

  const auto box = wait_for_window("Error", 60, launcher_->pid());
  ASSERT_TRUE(box) << "waited 60 s for a window titled Error; saw " << describe_windows(launcher_->pid());
  save_screenshot("web-process-crashed", 0);
  EXPECT_FALSE(launcher_->wait_for_exit(0ms)) << "the launcher must wait for the box to be answered";
  run_command("xdotool windowfocus --sync " + *box + " key Return");
  EXPECT_EQ(launcher_->wait_for_exit(60s), 255) << "waited 60 s for the launcher to end after the box was answered";
}

TEST(LauncherStartup, AFailedStartPrintsOneErrorLineAndEndsWithStatusZero) {
  const fs::path root = fs::temp_directory_path() / ("duskmire-nodisplay-" + std::to_string(getpid()));
  fs::create_directories(root);
  {
    ChildProcess launcher(DUSKMIRE_LAUNCHER, root, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
                          root / "stderr.txt");
    EXPECT_EQ(launcher.wait_for_exit(60s), 0) << "waited 60 s for the launcher to give up without a display";
  }
  const std::string err = read_text(root / "stderr.txt");
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "exactly one line: " << err;
  fs::remove_all(root);
}

}  // namespace
