#include <gtest/gtest.h>

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <map>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/client_launch.hpp"
#include "app/client_launch_windows.hpp"
#include "app/client_process.hpp"
#include "log/launcher_log.hpp"
#include "network_folder.hpp"
#include "support/files.hpp"
#include "support/recording_context.hpp"

namespace duskmire::test_support {
namespace {

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// The fake client writes its report as name=value lines, the "mark" line last, and renames it into
// place. Waits, with a generous deadline, until the whole report has been read: a reading that
// finds no file, or one that cannot be read yet, is tried again.
std::map<std::string, std::string> await_report(const std::filesystem::path& report) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string text;
  for (;;) {
    text = read_file(report);
    std::map<std::string, std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      values[line.substr(0, equals)] = equals == std::string::npos ? "" : line.substr(equals + 1);
    }
    if (values.contains("mark")) return values;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "waited 60 s for the started client's whole report at " << utf8(report) << "; read \""
                    << text << "\"";
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The client folder lies in a folder whose name needs quoting on a command line (a space) and is
// not ASCII.
struct GameFolder {
  GameFolder() {
    std::filesystem::create_directories(client);
    std::filesystem::copy_file(DUSKMIRE_FAKE_CLIENT, client / "otclient_dx_x64.exe");
  }
  TempDir temp;
  const std::filesystem::path game = temp.path() / std::filesystem::path(u8"Duskmire spiel ß");
  const std::filesystem::path client = game / "client_files";
};

// The launcher's log in a file of the test's own while it lives.
struct LogInto {
  explicit LogInto(std::filesystem::path path) : file(std::move(path)) { log::use_file(file); }
  ~LogInto() { log::use_file({}); }
  [[nodiscard]] std::string text() const { return read_file(file); }
  std::filesystem::path file;
};

std::wstring extended(const std::filesystem::path& path) { return L"\\\\?\\" + path.lexically_normal().native(); }

// The system's short (8.3) name of an existing file or folder, without the "\\?\" it was asked under.
std::wstring short_name_of(const std::filesystem::path& path) {
  std::wstring name(32768, L'\0');
  const DWORD length = ::GetShortPathNameW(extended(path).c_str(), name.data(), static_cast<DWORD>(name.size()));
  name.resize(length < name.size() ? length : 0);
  return name.starts_with(L"\\\\?\\") ? name.substr(4) : name;
}

std::filesystem::path path_from_environment(const char* name) {
  const char* value = std::getenv(name);
  const std::string text = value == nullptr ? "" : value;
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

TEST(LaunchGameOnWindows, StartsTheClientWithCreateProcessAndEndsTheLauncherWithStatusZero) {
  // The death test's child runs this body again up to EXPECT_EXIT; it finds the parent's folders
  // in the environment instead of making its own.
  std::optional<GameFolder> folders;
  if (!::testing::internal::InDeathTestChild()) {
    folders.emplace();
    write_file(folders->temp / "held-by-the-launcher.txt", "the launcher's own file");
    set_environment("DUSKMIRE_TEST_GAME_FOLDER", utf8(folders->game).c_str());
    set_environment("DUSKMIRE_TEST_HELD_FILE", utf8(folders->temp / "held-by-the-launcher.txt").c_str());
    set_environment("DUSKMIRE_LAUNCH_REPORT", utf8(folders->temp / "report.txt").c_str());
    set_environment("DUSKMIRE_INHERITABLE_NAME", "held-by-the-launcher.txt");
    set_environment("DUSKMIRE_LAUNCH_MARK", "inherited");
  }
  // The launcher's side, in the death test's child: it must end with status 0 once the client runs.
  const auto launch = [] {
    // An inheritable handle of the launcher's, as a library might leave one: the client must
    // not get it.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE handle = ::CreateFileW(path_from_environment("DUSKMIRE_TEST_HELD_FILE").c_str(), GENERIC_READ,
                                        FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) std::_Exit(5);
    set_environment("DUSKMIRE_INHERITABLE_HANDLE",
                    std::to_string(reinterpret_cast<std::uintptr_t>(handle)).c_str());
    if (!::SetCurrentDirectoryW(path_from_environment("DUSKMIRE_TEST_GAME_FOLDER").c_str())) std::_Exit(3);
    RecordingContext context;
    app::App app(app::endpoints_for("http://127.0.0.1:9"));
    app.startup(context);
    app.LaunchGame("client_files/../client_files/");
    std::_Exit(4);  // not reached when the client has started
  };
  EXPECT_EXIT(launch(), ::testing::ExitedWithCode(0), "");

  const auto values = await_report(folders->temp / "report.txt");
  ASSERT_TRUE(values.contains("mark"));
  const std::filesystem::path folder = std::filesystem::canonical(folders->client);
  const std::filesystem::path program = folder / "otclient_dx_x64.exe";
  EXPECT_EQ(values.at("program"), utf8(program));
  EXPECT_EQ(values.at("command_line"), "\"" + utf8(program) + "\" --local-settings");
  EXPECT_EQ(values.at("count"), "1");
  EXPECT_EQ(values.at("argument"), "--local-settings");
  EXPECT_EQ(values.at("folder"), utf8(folder));
  EXPECT_EQ(values.at("console_window"), "none");
  EXPECT_EQ(values.at("inherited_handle"), "no");
  EXPECT_EQ(values.at("standard_streams"), "null");
  EXPECT_EQ(values.at("mark"), "inherited");
}

// Started from a network folder, the client folder is the share's: mingw's own normalising would
// have made "\\server\share" a rooted "\server" on the current drive.
TEST(LaunchGameOnWindows, StartsTheClientFromANetworkFolder) {
  if (!NetworkFolder::available()) GTEST_SKIP() << "needs Wine's mapping of network folders (a real share on Windows)";
  const TempDir temp;
  const NetworkFolder share;
  std::filesystem::create_directories(share.local() / "client_files");
  std::filesystem::copy_file(DUSKMIRE_FAKE_CLIENT, share.local() / "client_files" / "otclient_dx_x64.exe");
  set_environment("DUSKMIRE_LAUNCH_REPORT", utf8(temp / "report.txt").c_str());
  set_environment("DUSKMIRE_LAUNCH_MARK", "from the share");

  const auto folder = app::absolute_folder("client_files/../client_files/");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->native(), share.unc().native() + L"\\client_files");
  ASSERT_TRUE(app::start_client_process(*folder, *folder / app::kClientExecutable));

  const auto values = await_report(temp / "report.txt");
  ASSERT_TRUE(values.contains("mark"));
  EXPECT_EQ(values.at("argument"), "--local-settings");
  EXPECT_EQ(values.at("standard_streams"), "null");
  // Wine's loader cannot enter a network folder as a new process's working folder (it says so and
  // starts the process in C:\windows); Windows can.
  if (!under_wine()) EXPECT_EQ(values.at("folder"), utf8(share.unc() / "client_files"));
}

// Windows starts programs only from paths shorter than MAX_PATH; a game folder deeper than that was
// downloaded whole (under "\\?\" names) and must still start, by its short (8.3) names, which
// the system volume keeps. Wine cannot start it by any name: the launcher says why in its log.
TEST(LaunchGameOnWindows, StartsAClientPastMaxPathByItsShortNamesOrLogsWhyNot) {
  const TempDir temp;
  std::filesystem::path client = temp.path();
  while (client.native().size() <= MAX_PATH) {
    client /= L"Duskmire game folder whose name is long";
    ASSERT_TRUE(::CreateDirectoryW(extended(client).c_str(), nullptr)) << utf8(client);
  }
  client /= L"client_files";
  ASSERT_TRUE(::CreateDirectoryW(extended(client).c_str(), nullptr));
  const std::filesystem::path program = client / app::kClientExecutable;
  ASSERT_TRUE(::CopyFileW(std::filesystem::path(DUSKMIRE_FAKE_CLIENT).c_str(), extended(program).c_str(), FALSE));
  set_environment("DUSKMIRE_LAUNCH_REPORT", utf8(temp / "report.txt").c_str());
  set_environment("DUSKMIRE_LAUNCH_MARK", "past MAX_PATH");
  const std::wstring short_program = short_name_of(program);
  const std::wstring short_folder = short_name_of(client);
  ASSERT_LT(short_program.size(), std::size_t{MAX_PATH}) << "this volume keeps no short names: " << utf8(short_program);

  const LogInto log(temp / "launcher.log");
  const bool started = app::start_client_process(client, program);
  const std::string logged = log.text();
  const std::string cannot = "cannot start the client " + utf8(program) + ": its path is " +
                             std::to_string(program.native().size()) + " characters long";
  if (under_wine()) {
    // Wine's CreateProcessW turns the short name back into the long one, into a MAX_PATH buffer.
    EXPECT_FALSE(started);
    EXPECT_NE(logged.find(cannot), std::string::npos) << logged;
    EXPECT_NE(logged.find("Wine starts no program whose long path is that long, not even by its short name " +
                          utf8(short_program)),
              std::string::npos)
        << logged;
    return;
  }
  ASSERT_TRUE(started) << logged;
  const auto values = await_report(temp / "report.txt");
  ASSERT_TRUE(values.contains("mark"));
  EXPECT_EQ(values.at("mark"), "past MAX_PATH");
  EXPECT_EQ(values.at("argument"), "--local-settings");
  EXPECT_EQ(values.at("folder"), utf8(short_folder)) << "the client's working folder, by its short name";
  EXPECT_EQ(logged, "");
}

TEST(LaunchGameOnWindows, ReportsAClientThatCannotStartAndStaysOpen) {
  const GameFolder folders;
  const std::filesystem::path& client = folders.client;
  struct Row {
    const char* name;
    std::string content;  // of the client executable; empty: no such file
  };
  const Row rows[] = {
      {"client missing", ""},
      {"not a program", "MZ this is no program for this system"},
  };
  const LogInto log(folders.temp / "launcher.log");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(client / "otclient_dx_x64.exe");
    if (!row.content.empty()) write_file(client / "otclient_dx_x64.exe", row.content);
    RecordingContext context;
    app::App app(app::endpoints_for("http://127.0.0.1:9"));
    app.startup(context);
    const std::size_t logged_before = log.text().size();

    EXPECT_FALSE(app.LaunchGame(utf8(client)));
    EXPECT_EQ(context.events(), (std::vector<RecordedEvent>{{"updateError", "Failed to start client."}}));
    // One error line that names the program, its folder and the system's reason with its number.
    const std::string line = log.text().substr(logged_before);
    const std::string named = "cannot start the client " + utf8(client / "otclient_dx_x64.exe") + " in " +
                              utf8(client) + ": ";
    EXPECT_NE(line.find(" error "), std::string::npos) << line;
    EXPECT_NE(line.find(named), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(")\n") && line.size() > line.find(named) + named.size() + 4) << line;
  }
}

// Read back by the system's own parser: what the client's C runtime will hand its main().
TEST(CommandLineArgument, ReadsBackAsTheSameArgument) {
  const std::wstring arguments[] = {
      L"--local-settings",
      L"C:\\Program Files\\Duskmire\\client_files\\otclient_dx_x64.exe",
      L"",
      L"tab\there",
      L"say \"hi\"",
      L"ends in a backslash\\",
      L"ends in two\\\\",
      L"\\\\server\\share\\a b\\",
      L"back\\\"slash quote",
      L"\\\"",
      L"Grüße ßpiel データ",
  };
  for (const std::wstring& argument : arguments) {
    const std::wstring line = L"program.exe " + app::command_line_argument(argument) + L" next";
    int count = 0;
    struct Free {
      void operator()(wchar_t** parsed) const { ::LocalFree(parsed); }
    };
    const std::unique_ptr<wchar_t*, Free> parsed(::CommandLineToArgvW(line.c_str(), &count));
    ASSERT_EQ(count, 3) << utf8(argument);
    EXPECT_EQ(std::wstring(parsed.get()[1]), argument) << utf8(argument);
    EXPECT_EQ(std::wstring(parsed.get()[2]), L"next") << utf8(argument);
  }
  EXPECT_EQ(app::command_line_argument(L"--local-settings"), L"--local-settings") << "nothing to quote";
}

}  // namespace
}  // namespace duskmire::test_support
