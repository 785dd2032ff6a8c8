#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/client_launch.hpp"
#include "log/launcher_log.hpp"
#include "support/files.hpp"
#include "support/recording_context.hpp"
#include "support/waiting.hpp"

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

// A started program's command line, its program first.
using Command = std::vector<std::string>;

Command command_of(const Report& report) {
  Command command;
  for (int i = 0; report.count("argument" + std::to_string(i)) > 0; ++i) {
    command.push_back(report.at("argument" + std::to_string(i)));
  }
  return command;
}

// What every start gives the started program, whatever it is: the client folder as its working
// folder, nothing of the launcher's but the three null streams, a session of its own, and the
// launcher's environment.
void expect_detached_start(const Report& report, const std::string& folder) {
  EXPECT_EQ(report.at("folder"), folder);
  EXPECT_EQ(report.at("descriptors"), "0->/dev/null 1->/dev/null 2->/dev/null")
      << "only the three null streams may reach the started program";
  EXPECT_EQ(report.at("session_leader"), "yes");
  EXPECT_EQ(report.at("mark"), "inherited");
}

// Variables to set for a launch; an empty value unsets the variable.
using Environment = std::map<std::string, std::string>;

void apply(const Environment& environment) {
  for (const auto& [name, value] : environment) {
    if (value.empty()) ::unsetenv(name.c_str());
    else ::setenv(name.c_str(), value.c_str(), 1);
  }
}

// The smallest file that carries the marks of a Windows program: the "MZ" header, whose word at
// 0x3C leads to the "PE\0\0" signature, then the machine (x86-64) of the file header.
std::string windows_program_bytes(std::uint32_t pe_offset = 0x40) {
  std::string bytes(pe_offset + 6, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<char>(pe_offset >> (8 * i));
  bytes.replace(pe_offset, 6, std::string("PE\0\0\x64\x86", 6));
  return bytes;
}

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

  // Presses PLAY GAME in a forked launcher that runs in `temp` with descriptors open and
  // `environment` set (an empty value unsets), and expects it to end with status 0; then waits for
  // the started program's report.
  Report launch_in_child(const std::string& install_dir, const Environment& environment = {}) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
          apply(environment);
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

  // Presses PLAY GAME in a forked launcher with `environment` set and expects the start to fail:
  // the one event "updateError" "Failed to start client." and the answer false, and one error in
  // the launcher's log that names the program and holds `cause`. Forked because a start that
  // wrongly succeeds ends the process it runs in.
  void expect_launch_fails(const std::string& install_dir, const std::string& cause,
                           const Environment& environment = {}) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const fs::path log_file = temp / "launcher-log.txt";
    fs::remove(log_file);
    EXPECT_EXIT(
        {
          apply(environment);
          ::setenv("DUSKMIRE_STAND_IN_REPORT", report.c_str(), 1);
          if (::chdir(temp.path().c_str()) != 0) std::_Exit(3);
          log::use_file(log_file);
          const bool started = app.LaunchGame(install_dir);
          for (const RecordedEvent& event : context.events()) {
            std::fprintf(stderr, "%s(%s)\n", event.name.c_str(), event.value.dump().c_str());
          }
          std::_Exit(started ? 2 : 1);
        },
        ::testing::ExitedWithCode(1), "^updateError\\(\"Failed to start client\\.\"\\)\n$");
    const std::string logged = read_file(log_file);
    EXPECT_NE(logged.find(" error "), std::string::npos) << logged;
    EXPECT_NE(logged.find("cannot start the client " + (fs::canonical(temp.path()) / install_dir / "otclient_dx_x64.exe").string()),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find(cause), std::string::npos) << "the cause \"" << cause << "\" in: " << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }

  // The report, once the started program has written it.
  Report await_report() const {
    if (!eventually([&] { return fs::exists(report); })) {
      ADD_FAILURE() << "no report from the started program at " << report << " within "
                    << kPatience.count() << " s";
      return {};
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
  EXPECT_EQ(command_of(values), (Command{folder + "/otclient_dx_x64.exe", "--local-settings"}));
  expect_detached_start(values, folder);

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
  EXPECT_EQ(command_of(values),
            (Command{DUSKMIRE_STAND_IN_PROGRAM, folder + "/otclient_dx_x64.exe", "--local-settings"}));
  EXPECT_EQ(values.at("folder"), folder);
}

TEST_F(LaunchGame, StartsAWindowsClientThroughWine) {
  // The stand-in Wine is found where the row puts it; a decoy on PATH reports too, so starting
  // the wrong one shows in its first argument.
  struct Row {
    const char* name;
    fs::path wine;           // where the stand-in Wine is put
    Environment environment;
  };
  const fs::path bin = temp / "bin";
  const fs::path other = temp / "other";
  const std::string path = std::getenv("PATH");
  const Row rows[] = {
      {"wine on PATH", bin / "wine", {{"PATH", bin.string() + ":" + path}, {"DUSKMIRE_WINE", ""}}},
      {"DUSKMIRE_WINE names a file, not the wine on PATH", other / "wine-staging",
       {{"PATH", (temp / "decoy").string() + ":" + path}, {"DUSKMIRE_WINE", (other / "wine-staging").string()}}},
      {"DUSKMIRE_WINE names a program on PATH", other / "wine-development",
       {{"PATH", (temp / "decoy").string() + ":" + other.string() + ":" + path},
        {"DUSKMIRE_WINE", "wine-development"}}},
  };
  install_stand_in(temp / "decoy" / "wine");
  fs::permissions(temp / "decoy" / "wine", fs::perms::owner_exec, fs::perm_options::add);
  const std::string program = windows_program_bytes();
  write_file(client / "otclient_dx_x64.exe", program);
  const std::string folder = fs::canonical(client).string();

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install_stand_in(row.wine);
    fs::permissions(row.wine, fs::perms::owner_exec, fs::perm_options::add);

    const Report values = launch_in_child("client_files", row.environment);

    EXPECT_EQ(command_of(values),
              (Command{row.wine.string(), folder + "/otclient_dx_x64.exe", "--local-settings"}));
    expect_detached_start(values, folder);
  }

  struct stat status {};
  ASSERT_EQ(::stat((client / "otclient_dx_x64.exe").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~current_umask()) << "Wine needs no execute bit; the mode stays";
  EXPECT_EQ(read_file(client / "otclient_dx_x64.exe"), program);
}

TEST_F(LaunchGame, AWindowsClientWithNoWineToRunItFailsToStart) {
  struct Row {
    const char* name;
    Environment environment;
    std::string cause;  // as the log gives it
  };
  const fs::path bin = temp / "bin";
  const std::string windows_program = "it is a Windows program, and ";
  const Row rows[] = {
      {"no wine on PATH", {{"PATH", (temp / "empty").string()}, {"DUSKMIRE_WINE", ""}},
       windows_program + "no runnable \"wine\" on PATH"},
      {"wine on PATH cannot run", {{"PATH", (temp / "unrunnable").string()}, {"DUSKMIRE_WINE", ""}},
       windows_program + "no runnable \"wine\" on PATH"},
      {"DUSKMIRE_WINE names a missing file; the wine on PATH is not used instead",
       {{"PATH", bin.string()}, {"DUSKMIRE_WINE", (temp / "missing" / "wine").string()}},
       windows_program + "DUSKMIRE_WINE names \"" + (temp / "missing" / "wine").string() +
           "\", and no runnable program is there"},
      {"DUSKMIRE_WINE names a program not on PATH",
       {{"PATH", bin.string()}, {"DUSKMIRE_WINE", "wine-missing"}},
       windows_program + "DUSKMIRE_WINE names \"wine-missing\", and no runnable program of that name is on PATH"},
  };
  fs::create_directories(temp / "empty");
  write_file(temp / "unrunnable" / "wine", "#!/bin/sh\nexit 0\n");
  fs::permissions(temp / "unrunnable" / "wine", fs::perms(0644));
  install_stand_in(bin / "wine");
  fs::permissions(bin / "wine", fs::perms::owner_exec, fs::perm_options::add);
  write_file(client / "otclient_dx_x64.exe", windows_program_bytes());

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_launch_fails("client_files", row.cause, row.environment);
  }
  EXPECT_FALSE(fs::exists(report)) << "a stand-in Wine was started";
}

TEST_F(LaunchGame, TellsWindowsProgramsFromOtherFiles) {
  struct Row {
    const char* name;
    std::string bytes;
    bool windows;
  };
  std::string lowercase_signature = windows_program_bytes();
  lowercase_signature[0x41] = 'e';
  std::string offset_beyond_end = windows_program_bytes();
  offset_beyond_end[0x3C] = static_cast<char>(0xF0);
  std::string huge_offset = windows_program_bytes();
  huge_offset.replace(0x3C, 4, "\xff\xff\xff\xff", 4);
  const Row rows[] = {
      {"PE header right after the DOS header", windows_program_bytes(), true},
      {"PE header further on, as linkers place it", windows_program_bytes(0x108), true},
      {"PE header at the end of the file", windows_program_bytes(0x40).substr(0, 0x44), true},
      {"empty", "", false},
      {"MZ alone", "MZ", false},
      {"MZ and a DOS header, no PE header", std::string("MZ") + std::string(0x3E, '\0'), false},
      {"PE signature misspelt", lowercase_signature, false},
      {"offset beyond the end", offset_beyond_end, false},
      {"offset of four gigabytes", huge_offset, false},
      {"ZM", "ZM" + windows_program_bytes().substr(2), false},
      {"ELF program", "\x7f" "ELF\x02\x01\x01" + std::string(0x40, '\0'), false},
      {"shell script", "#!/bin/sh\nexit 0\n" + std::string(0x40, ' '), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(temp / "program", row.bytes);
    EXPECT_EQ(app::is_windows_program(temp / "program"), row.windows);
  }
  EXPECT_FALSE(app::is_windows_program(temp / "no such file"));
  EXPECT_FALSE(app::is_windows_program(temp.path())) << "a folder";
}

TEST_F(LaunchGame, ReportsAClientThatCannotStartAndStaysOpen) {
  struct Row {
    const char* name;
    std::string content;  // of the client executable; empty: no such file
    std::string cause;    // the system's words, as the log gives them
  };
  const std::string in_folder = " in " + fs::canonical(temp.path()).string() + "/client_files: ";
  const Row rows[] = {
      {"client missing", "", in_folder + std::generic_category().message(ENOENT)},
      {"not a program", "MZ this is no program for this system", in_folder + std::generic_category().message(ENOEXEC)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(client);
    fs::create_directories(client);
    if (!row.content.empty()) write_file(client / "otclient_dx_x64.exe", row.content);
    expect_launch_fails("client_files", row.cause);
  }
}

TEST_F(LaunchGame, NamesTheClientFolderWhateverTheHint) {
  for (const char* hint : {"EvermoorDuskmireClient", "", "../elsewhere"}) {
    EXPECT_EQ(app.GetInstallDir(hint), "client_files") << hint;
  }
}

}  // namespace
}  // namespace duskmire::test_support
