// The Debian package as a player gets it: built with CPack from this build, unpacked with
// dpkg-deb into a scratch folder, its contents and control fields checked, lintian run on it, and
// the unpacked launcher started the way its menu entry starts it, through an update and PLAY GAME
// against the demo portal, with a Windows client that it hands to a stand-in Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/demo_portal.hpp"
#include "e2e/display.hpp"
#include "e2e/process.hpp"
#include "e2e/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace duskmire::e2e;

const std::string kPackageName = std::string("duskmire_") + DUSKMIRE_VERSION + "_amd64.deb";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

class DebianPackage : public testing::Test {
 protected:
  void SetUp() override {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("duskmire-package-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(root_);
    fs::create_directories(root_);

    const auto built = run_command("cpack --config " + std::string(DUSKMIRE_CPACK_CONFIG) + " -B " +
                                   quoted(root_ / "cpack") + " 2>&1");
    ASSERT_EQ(built.status, 0) << built.output;
    package_ = root_ / "cpack" / kPackageName;
    ASSERT_TRUE(fs::exists(package_)) << "no " << kPackageName << " in what cpack made:\n" << built.output;

    unpacked_ = root_ / "unpacked";
    const auto unpacked = run_command("dpkg-deb -x " + quoted(package_) + " " + quoted(unpacked_) + " 2>&1");
    ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  }

  void TearDown() override {
    driver_.reset();
    portal_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string field(const std::string& name) const {
    auto value = run_command("dpkg-deb -f " + quoted(package_) + " " + name).output;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  fs::path root_;
  fs::path package_;
  fs::path unpacked_;
  std::unique_ptr<ChildProcess> portal_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(DebianPackage, HoldsTheLauncherItsToolAndDesktopFiles_AndPassesLintian) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked_)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), unpacked_).string());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = {
      "usr/bin/duskmire",
      "usr/bin/duskmire-desktop",
      "usr/bin/duskmire-manifest",
      "usr/share/applications/duskmire.desktop",
      "usr/share/doc/duskmire/changelog.gz",
      "usr/share/doc/duskmire/copyright",
  };
  for (const char* size : {"16", "32", "48", "64", "128", "256"}) {
    expected.push_back(std::string("usr/share/icons/hicolor/") + size + "x" + size + "/apps/duskmire.png");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  for (const char* program : {"usr/bin/duskmire", "usr/bin/duskmire-desktop", "usr/bin/duskmire-manifest"}) {
    EXPECT_EQ(fs::status(unpacked_ / program).permissions(), fs::perms(0755)) << program;
  }

  EXPECT_EQ(field("Package"), "duskmire");
  EXPECT_EQ(field("Version"), DUSKMIRE_VERSION);
  EXPECT_EQ(field("Architecture"), "amd64");
  EXPECT_EQ(field("Recommends"), "wine");
  EXPECT_NE(field("Description").find("Portal: " + std::string(DUSKMIRE_PORTAL_BASE) + "\n"), std::string::npos)
      << field("Description");
  const std::string changelog = run_command("zcat " + quoted(unpacked_ / "usr/share/doc/duskmire/changelog.gz")).output;
  EXPECT_EQ(changelog.rfind("duskmire (" + std::string(DUSKMIRE_VERSION) + ") ", 0), 0u)
      << "the changelog's latest entry is not this version:\n" << changelog;

  // Every library the programs are linked with belongs to a package that Depends names: the list
  // comes from the binaries, so nothing they need is missing from it.
  const std::string depends = field("Depends");
  std::set<std::string> depended;
  for (std::string rest = depends; !rest.empty();) {
    const auto comma = rest.find(',');
    std::string entry = rest.substr(0, comma);
    entry.erase(0, entry.find_first_not_of(' '));
    depended.insert(entry.substr(0, entry.find_first_of(" (")));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  for (const char* library : {"libwebkit2gtk-4.1-0", "libcurl4", "libisal2"}) {
    EXPECT_TRUE(depended.count(library)) << library << " missing from Depends: " << depends;
  }
  for (const char* program : {"usr/bin/duskmire", "usr/bin/duskmire-manifest"}) {
    const auto needed = run_command("objdump -p " + quoted(unpacked_ / program) +
                                    " | awk '$1 == \"NEEDED\" { print $2 }'");
    ASSERT_EQ(needed.status, 0);
    ASSERT_FALSE(needed.output.empty()) << program;
    for (const std::string& soname : lines_of(needed.output)) {
      const auto owners = run_command("dpkg -S '*/" + soname + "' 2>/dev/null | cut -d: -f1 | sort -u");
      const auto names = lines_of(owners.output);
      EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& name) { return depended.count(name) > 0; }))
          << program << " needs " << soname << " (from " << owners.output << ") but Depends is: " << depends;
    }
  }

  const auto lint = run_command("lintian --fail-on error " + quoted(package_) + " 2>&1");
  EXPECT_EQ(lint.status, 0) << "lintian found errors:\n" << lint.output;
  EXPECT_EQ(lint.output.find("\nE: "), std::string::npos) << lint.output;
}

TEST_F(DebianPackage, TheUnpackedLauncherUpdatesTheClientInThePlayersFolderAndStartsItThroughWine) {
  if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";

  // The portal serves the demo client with a Windows program in place of the client executable.
  const fs::path served = root_ / "served";
  ASSERT_EQ(run_command(std::string(DUSKMIRE_DEMO_PORTAL) + " make-client " + quoted(served)).status, 0);
  std::string program(0x46, '\0');
  program.replace(0, 2, "MZ");
  program[0x3C] = 0x40;
  program.replace(0x40, 6, std::string("PE\0\0\x64\x86", 6));
  std::ofstream(served / "otclient_dx_x64.exe", std::ios::binary) << program;
  ASSERT_EQ(run_command(std::string(DUSKMIRE_MANIFEST_TOOL) + " " + quoted(served) + " --url " +
                        DUSKMIRE_PORTAL_BASE + "/client -o " + quoted(root_ / "updater.json"))
                .status,
            0);
  const std::string base = DUSKMIRE_PORTAL_BASE;
  portal_ = start_demo_portal(root_, root_ / "portal.log",
                              {"--port", base.substr(base.rfind(':') + 1), "--client", served.string(), "--manifest",
                               (root_ / "updater.json").string()});

  // A stand-in Wine that notes how it was started.
  const fs::path wine_folder = root_ / "wine-bin";
  const fs::path wine_log = root_ / "wine.log";
  fs::create_directories(wine_folder);
  std::ofstream(wine_folder / "wine") << "#!/bin/sh\n{ for a in \"$@\"; do printf 'argument=%s\\n' \"$a\"; done\n"
                                      << "  printf 'folder=%s\\n' \"$(pwd -P)\"; } > " << quoted(root_ / "wine.part")
                                      << "\nmv " << quoted(root_ / "wine.part") << " " << quoted(wine_log) << "\n";
  fs::permissions(wine_folder / "wine", fs::perms(0755));

  // What the desktop does with the menu entry: run its Exec line by name, from some folder that is
  // not the player's, with the unpacked programs on PATH.
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  std::string exec_line;
  for (const auto& line : lines_of(read_text(unpacked_ / "usr/share/applications/duskmire.desktop"))) {
    if (line.rfind("Exec=", 0) == 0) exec_line = line.substr(5);
  }
  ASSERT_EQ(exec_line, "duskmire-desktop");
  const fs::path script = root_ / "launch.sh";
  std::ofstream(script) << "#!/bin/sh\ncd / || exit 99\nunset XDG_DATA_HOME\n"
                        << "HOME=" << quoted(home) << " PATH=" << quoted(wine_folder) << ":"
                        << quoted(unpacked_ / "usr/bin") << ":\"$PATH\" " << exec_line << "\n"
                        << "echo $? > " << quoted(root_ / "launcher-status") << "\n";
  fs::permissions(script, fs::perms::owner_all);
  driver_ = std::make_unique<WebDriver>(script.string());
  WebDriver& driver = *driver_;

  try {
    driver.find_by_text("p", "Updates Available: 5 files", 60s);
    driver.click_text("button", "UPDATE");
    driver.find_by_text("p", "Game is Ready!", 120s);
  } catch (const std::exception& error) {
    FAIL() << error.what() << "; the status line reads "
           << driver.execute("return document.querySelector('[data-testid=status-line]')?.textContent ?? null;").dump();
  }
  save_screenshot("package-1-game-ready");

  const fs::path client_folder = home / ".local/share/duskmire/client_files";
  const auto verify = run_command(std::string(DUSKMIRE_MANIFEST_TOOL) + " verify " + quoted(client_folder) + " " +
                                  quoted(root_ / "updater.json"));
  EXPECT_EQ(verify.status, 0) << "not in the player's folder, or stale:\n" << verify.output;

  try {
    driver.click_text("button", "PLAY GAME");
  } catch (const std::exception&) {
    // The launcher may end before the driver hears back from the click.
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_text(root_ / "launcher-status").empty() || !fs::exists(wine_log)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "waited 60 s for the launcher to end (status: \"" << read_text(root_ / "launcher-status")
        << "\") and for Wine to start (log: " << fs::exists(wine_log) << ")";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_text(root_ / "launcher-status"), "0\n");
  const std::string folder = fs::canonical(client_folder).string();
  EXPECT_EQ(read_text(wine_log), "argument=" + folder + "/otclient_dx_x64.exe\nargument=--local-settings\n"
                                 "folder=" + folder + "\n");
}

}  // namespace
