#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "support/files.hpp"
#include "support/recording_context.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;

// What a launcher holds open when the player presses PLAY GAME: pooled portal connections, files,
// pipes, some of them at high numbers, none of them marked close-on-exec (the libraries that open
// them for us do not mark theirs either). Called in a forked child only; ends it if it cannot.
void hold_descriptors_like_a_running_launcher(const fs::path& log) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int connection = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int ends[2];
  const bool ok =
      listener >= 0 && connection >= 0 &&
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
      ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::accept(listener, nullptr, nullptr) >= 0 &&
      ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666) >= 0 && ::pipe(ends) == 0 &&
      ::dup2(connection, 900) == 900;
  if (!ok) std::_Exit(5);
}

// The stand-in program's report as name=value pairs.
using Report = std::map<std::string, std::string>;

// No portal: starting the client needs none, and the death tests below fork this process, which
// is only sound while no other thread runs.
class LaunchGame : public ::testing::Test {
 protected:
  LaunchGame() { app.startup(context); }

  // Puts the stand-in program at `path` with the mode a downloaded client file gets.
  static void install_stand_in(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::copy_file(DUSKMIRE_STAND_IN_PROGRAM, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0666 & ~current_umask()));
  }

  static mode_t current_umask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }

  // Presses PLAY GAME in a forked launcher that runs in `temp` with descriptors open, and expects
  // it to end with status 0; then waits for the started program's report.
  Report launch_in_child(const std::string& install_dir) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          ::setenv("DUSKMIRE_LAUNCH_MARK", "inherited", 1);
          ::setenv("DUSKMIRE_STAND_IN_REPORT", report.c_str(), 1);
          if (::chdir(temp.path().c_str()) != 0) std::_Exit(3);
          hold_descriptors_like_a_running_launcher(temp / "launcher.log");
          app.LaunchGame(install_dir);
          std::_Exit(4);  // not reached when the client has started
        },
        ::testing::ExitedWithCode(0), "");
    return await_report();
  }

  // The report, once the started program has written it.
  Report await_report() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(report)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "no report from the started program at " << report << " within 30 s";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Report values;
    std::istringstream lines(read_file(report));
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    fs::remove(report);
    return values;
  }

  TempDir temp;
  const fs::path client = temp / "client_files";
  const fs::path report = temp / "report.txt";
  RecordingContext context;
  app::App app{app::endpoints_for("http://127.0.0.1:9")};
};

TEST_F(LaunchGame, StartsANativeClientFromTheAbsoluteFolderAndEndsTheLauncher) {
  install_stand_in(client / "otclient_dx_x64.exe");

  const Report values = launch_in_child("client_files/../client_files/");

  const std::string folder = fs::canonical(client).string();
  EXPECT_EQ(values.at("count"), "1");
  EXPECT_EQ(values.at("argument0"), folder + "/otclient_dx_x64.exe");
  EXPECT_EQ(values.at("argument1"), "--local-settings");
  EXPECT_EQ(values.at("folder"), folder);
  EXPECT_EQ(values.at("descriptors"), "0->/dev/null 1->/dev/null 2->/dev/null")
      << "only the three null streams may reach the client";
  EXPECT_EQ(values.at("session_leader"), "yes");
  EXPECT_EQ(values.at("mark"), "inherited");

  struct stat status {};
  ASSERT_EQ(::stat((client / "otclient_dx_x64.exe").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, (0666 & ~current_umask()) | S_IXUSR)
      << "only the owner's execute bit is added";
}

TEST_F(LaunchGame, StartsAScriptClientDirectly) {
  write_file(client / "otclient_dx_x64.exe",
             "#!/bin/sh\nexec '" DUSKMIRE_STAND_IN_PROGRAM "' \"$0\" \"$@\"\n");

  const Report values = launch_in_child("client_files");

  const std::string folder = fs::canonical(client).string();
  EXPECT_EQ(values.at("count"), "2");
  EXPECT_EQ(values.at("argument1"), folder + "/otclient_dx_x64.exe");
  EXPECT_EQ(values.at("argument2"), "--local-settings");
  EXPECT_EQ(values.at("folder"), folder);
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
    fs::create_directories(client);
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
