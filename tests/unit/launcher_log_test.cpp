// The log: one line per entry whatever the text holds, rotation with one old file kept, the
// per-user place, and no failure when it cannot be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>
#include <regex>
#include <string>

#include "log/launcher_log.hpp"
#include "support/files.hpp"

namespace duskmire::log {
namespace {

using test_support::read_file;
using test_support::TempDir;

class LauncherLog : public ::testing::Test {
 protected:
  void SetUp() override { use_file(folder_ / "launcher.log"); }
  void TearDown() override { use_file({}); }
  TempDir folder_;
};

TEST_F(LauncherLog, EachEntryIsOneTimestampedLine) {
  error("download data/a.dat: HTTP 404\nforged: line");
  info("started");
  const std::string text = read_file(folder_ / "launcher.log");
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] (error|info) .*)");
  const std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(std::regex_match(first, line)) << first;
  EXPECT_NE(first.find("HTTP 404\\nforged: line"), std::string::npos) << first;
}

TEST_F(LauncherLog, ControlBytesAndBytesThatAreNoUtf8AreWrittenAsEscapes) {
  // A key as a hostile manifest may name it: a control byte, a lone 0xE9 (Latin-1), a surrogate
  // encoded in UTF-8, an overlong "/", around a well-formed "Í" that stays as it is.
  using namespace std::string_literals;
  error("a\x01" "b\xE9" "c\xED\xA0\x80" "d\xC0\xAF" "e Mago \xC3\x8D" "gneo\x7F"s);
  const std::string text = read_file(folder_ / "launcher.log");
  EXPECT_NE(text.find("a\\x01b\\xe9c\\xed\\xa0\\x80d\\xc0\\xafe Mago \xC3\x8Dgneo\\x7f\n"), std::string::npos) << text;
}

TEST_F(LauncherLog, RotatesPastItsBoundKeepingOneOldFile) {
  const std::string entry(4096, 'x');
  for (int i = 0; i < 3 * static_cast<int>(kRotateAt / entry.size()); ++i) warning(entry);
  const auto size = std::filesystem::file_size(folder_ / "launcher.log");
  const auto old_size = std::filesystem::file_size(folder_ / "launcher.log.1");
  EXPECT_LE(size, kRotateAt + entry.size() + 100);
  EXPECT_GE(old_size, kRotateAt);
  EXPECT_LE(old_size, kRotateAt + entry.size() + 100);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "launcher.log.2"));
}

TEST_F(LauncherLog, MakesItsFolderAndNeverFailsTheCaller) {
  use_file(folder_ / "state" / "duskmire" / "launcher.log");
  error("first");
  EXPECT_NE(read_file(folder_ / "state" / "duskmire" / "launcher.log").find("first"), std::string::npos);
  // A file where the folder should be: nothing can be written, and nothing is thrown.
  test_support::write_file(folder_ / "blocked", "");
  use_file(folder_ / "blocked" / "launcher.log");
  EXPECT_NO_THROW(error("lost"));
}

#ifndef _WIN32
TEST(LauncherLogPlace, FollowsXdgStateHomeThenHome) {
  TempDir home;
  // Put back as found: the other tests of this process log where the suite said.
  const auto saved = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  };
  const auto saved_home = saved("HOME");
  const auto saved_state = saved("XDG_STATE_HOME");
  test_support::set_environment("HOME", home.path().c_str());
  test_support::unset_environment("XDG_STATE_HOME");
  EXPECT_EQ(default_place(), home.path() / ".local/state/duskmire/launcher.log");
  test_support::set_environment("XDG_STATE_HOME", (home.path() / "xdg").c_str());
  EXPECT_EQ(default_place(), home.path() / "xdg/duskmire/launcher.log");
  // The base directory rules ignore a relative value.
  test_support::set_environment("XDG_STATE_HOME", "relative/state");
  EXPECT_EQ(default_place(), home.path() / ".local/state/duskmire/launcher.log");
  for (const auto& [name, value] : {std::pair{"HOME", saved_home}, std::pair{"XDG_STATE_HOME", saved_state}}) {
    if (value) {
      test_support::set_environment(name, value->c_str());
    } else {
      test_support::unset_environment(name);
    }
  }
}
#endif

TEST(LauncherLogAddress, DropsCredentialsOnly) {
  const struct {
    const char* given;
    const char* logged;
  } rows[] = {
      {"https://portal.example/launcher_web_api/updater.php", "https://portal.example/launcher_web_api/updater.php"},
      {"https://user:secret@files.example/client/a.dat", "https://files.example/client/a.dat"},
      {"http://a@b@host:8080/x?y=@z", "http://host:8080/x?y=@z"},
      {"not an address", "not an address"},
  };
  for (const auto& row : rows) EXPECT_EQ(address(row.given), row.logged) << row.given;
}

}  // namespace
}  // namespace duskmire::log
