#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "support/files.hpp"
#include "support/recording_context.hpp"

namespace duskmire::test_support {
namespace {

// No portal: starting the client needs none, and the death test below forks this process, which
// is only sound while no other thread runs.
class LaunchGame : public ::testing::Test {
 protected:
  LaunchGame() { app.startup(context); }

  // A stand-in client: a shell script that writes what it was started with into `report`.
  void install_fake_client() const {
    write_file(client / "otclient_dx_x64.exe",
               "#!/bin/sh\n"
               "in=$(readlink /proc/$$/fd/0)\n"
               "out=$(readlink /proc/$$/fd/1)\n"
               "err=$(readlink /proc/$$/fd/2)\n"
               "{\n"
               "  printf 'program=%s\\n' \"$0\"\n"
               "  printf 'count=%s\\n' \"$#\"\n"
               "  printf 'argument=%s\\n' \"$1\"\n"
               "  printf 'folder=%s\\n' \"$(pwd -P)\"\n"
               "  printf 'stdin=%s\\nstdout=%s\\nstderr=%s\\n' \"$in\" \"$out\" \"$err\"\n"
               "  printf 'mark=%s\\n' \"$DUSKMIRE_LAUNCH_MARK\"\n"
               "} > '" + report.string() + ".tmp'\n"
               "mv '" + report.string() + ".tmp' '" + report.string() + "'\n");
  }

  // The report as name=value pairs, once the client has written it, however long that takes.
  std::map<std::string, std::string> await_report() const {
    while (!std::filesystem::exists(report)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::map<std::string, std::string> values;
    std::istringstream lines(read_file(report));
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  }

  TempDir temp;
  const std::filesystem::path client = temp / "client_files";
  const std::filesystem::path report = temp / "report.txt";
  RecordingContext context;
  app::App app{app::endpoints_for("http://127.0.0.1:9")};
};

TEST_F(LaunchGame, StartsTheClientFromTheAbsoluteFolderAndEndsTheLauncher) {
  install_fake_client();
  GTEST_FLAG_SET(death_test_style, "fast");

  EXPECT_EXIT(
      {
        ::setenv("DUSKMIRE_LAUNCH_MARK", "inherited", 1);
        if (::chdir(temp.path().c_str()) != 0) std::_Exit(3);
        app.LaunchGame("client_files/../client_files/");
        std::_Exit(4);  // not reached when the client has started
      },
      ::testing::ExitedWithCode(0), "");

  const auto values = await_report();
  const std::string folder = std::filesystem::canonical(client).string();
  EXPECT_EQ(values.at("program"), folder + "/otclient_dx_x64.exe");
  EXPECT_EQ(values.at("count"), "1");
  EXPECT_EQ(values.at("argument"), "--local-settings");
  EXPECT_EQ(values.at("folder"), folder);
  EXPECT_EQ(values.at("stdin"), "/dev/null");
  EXPECT_EQ(values.at("stdout"), "/dev/null");
  EXPECT_EQ(values.at("stderr"), "/dev/null");
  EXPECT_EQ(values.at("mark"), "inherited");

  struct stat status {};
  ASSERT_EQ(::stat((client / "otclient_dx_x64.exe").c_str(), &status), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, (0666 & ~mask) | S_IXUSR) << "only the owner's execute bit is added";
}

TEST_F(LaunchGame, ReportsAClientThatCannotStartAndStaysOpen) {
  struct Row {
    const char* name;
    std::string content;  // of the client executable; empty: no such file
  };
  const Row rows[] = {
      {"client missing", ""},
      {"not a program", "MZ this is no program for this system"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingContext row_context;
    app::App service(app::endpoints_for("http://127.0.0.1:9"));
    service.startup(row_context);
    std::filesystem::create_directories(client);
    if (!row.content.empty()) write_file(client / "otclient_dx_x64.exe", row.content);

    EXPECT_FALSE(service.LaunchGame(client.string()));
    EXPECT_EQ(row_context.events(), (std::vector<RecordedEvent>{{"updateError", "Failed to start client."}}));
  }
}

TEST_F(LaunchGame, NamesTheClientFolderWhateverTheHint) {
  for (const char* hint : {"EvermoorDuskmireClient", "", "../elsewhere"}) {
    EXPECT_EQ(app.GetInstallDir(hint), "client_files") << hint;
  }
}

}  // namespace
}  // namespace duskmire::test_support
