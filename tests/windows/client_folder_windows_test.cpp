// Links inside the client folder as Windows code meets them. Under Wine: links made on the Linux
// side, inside the prefix's drive, which is all Wine has (it makes no reparse points of its own:
// CreateSymbolicLinkW makes nothing, FSCTL_SET_REPARSE_POINT is not supported). Wine shows such a
// link only in its attributes by name and in folder listings (FILE_ATTRIBUTE_REPARSE_POINT, no
// tag), opens through it even when asked to open it as itself, and gives as its owner the owner of
// what it leads to: the user's SID for a folder of the Unix user Wine runs as, S-1-5-7 for
// another Unix user's. On Windows itself: a junction of the player's own, which needs no rights;
// one made by another account needs that account, which a test does not have.
//
// What a fault would write through a link lands in `elsewhere`, inside the test's own temporary
// folder, which goes with the test.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "log/launcher_log.hpp"
#include "network_folder.hpp"
#include "support/idle_process.hpp"
#include "support/service_test.hpp"
#include "support/waiting.hpp"
#include "update/native_file.hpp"
#include "wide_text.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Stale = std::optional<std::vector<std::string>>;

std::wstring extended(const fs::path& path) { return L"\\\\?\\" + path.lexically_normal().native(); }

// The Unix name Wine gives a Windows path; empty outside Wine.
std::string unix_name(const fs::path& path) {
  using Converter = char* (*)(const wchar_t*);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto convert =
      kernel == nullptr ? nullptr : reinterpret_cast<Converter>(::GetProcAddress(kernel, "wine_get_unix_file_name"));
  if (convert == nullptr) return {};
  char* name = convert(path.lexically_normal().c_str());
  if (name == nullptr) return {};
  std::string copy = name;
  ::HeapFree(::GetProcessHeap(), 0, name);
  return copy;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Runs a Linux shell command from inside Wine, which starts Unix programs as they are, and waits
// for it to end. Wine gives no handle to wait on for such a program, nor its exit status: the
// command leaves its status in `done`, a file of the Windows side, once it has ended.
std::string run_on_linux(const std::string& command, const fs::path& done) {
  ::DeleteFileW(extended(done).c_str());
  const std::string status = unix_name(done);
  std::wstring line =
      wide("/bin/sh -c \"(" + command + "); echo $? > '" + status + ".new' && mv '" + status + ".new' '" + status + "'\"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return "Wine cannot start /bin/sh: error " + std::to_string(::GetLastError());
  }
  if (process.hThread != nullptr) ::CloseHandle(process.hThread);
  if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
  if (!eventually([&] { return ::GetFileAttributesW(extended(done).c_str()) != INVALID_FILE_ATTRIBUTES; })) {
    return "waited for /bin/sh to run: " + command;
  }
  std::string answer = read_file(done);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  ::DeleteFileW(extended(done).c_str());
  return answer == "0" ? "" : "/bin/sh -c " + command + " ended with status " + answer;
}

bool is_reparse_point(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(extended(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction at `link` (a new folder) to the folder `target`, as any user may make one.
std::string make_junction(const fs::path& target, const fs::path& link) {
  if (!::CreateDirectoryW(extended(link).c_str(), nullptr)) return "cannot make " + link.string();
  const HANDLE handle = ::CreateFileW(extended(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "cannot open " + link.string();
  const std::wstring substitute = L"\\??\\" + target.lexically_normal().native();
  const std::wstring print = target.lexically_normal().native();
  // REPARSE_DATA_BUFFER's mount-point form: tag, length, reserved, four offsets and lengths, names.
  std::vector<unsigned char> buffer(16 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  const auto put = [&](std::size_t at, auto value) { std::memcpy(buffer.data() + at, &value, sizeof value); };
  put(0, DWORD{IO_REPARSE_TAG_MOUNT_POINT});
  put(4, static_cast<WORD>(buffer.size() - 8));
  put(8, WORD{0});
  put(10, static_cast<WORD>(substitute.size() * sizeof(wchar_t)));
  put(12, static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)));
  put(14, static_cast<WORD>(print.size() * sizeof(wchar_t)));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const bool made = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      nullptr, 0, &returned, nullptr) != 0;
  const DWORD code = ::GetLastError();
  ::CloseHandle(handle);
  return made ? std::string() : "FSCTL_SET_REPARSE_POINT failed with error " + std::to_string(code);
}

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return "(unreadable)";
  std::string copy = text;
  ::LocalFree(text);
  return copy;
}

std::string own_user() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "(no token)";
  unsigned char buffer[256];
  DWORD size = 0;
  std::string text = "(no user)";
  if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
    text = sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  }
  ::CloseHandle(token);
  return text;
}

std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& name : list_tree(folder)) files[name] = read_file(folder / name);
  return files;
}

class LinksOnWindows : public ServiceTest {
 protected:
  void SetUp() override {
    log::use_file(temp / "launcher.log");
    write_file(elsewhere / "items.dat", "the player's own file, out of the client folder");
    std::filesystem::create_directories(other_disk);
    std::filesystem::create_directories(client_file("data"));
  }
  void TearDown() override {
    // The links go first, from the side that made them: the temporary folder's removal would
    // otherwise walk through them.
    for (const auto& link : links_) {
      if (under_wine()) {
        EXPECT_EQ(run_on_linux("rm -f " + quoted(unix_name(link)), temp / "done"), "");
      } else {
        ::RemoveDirectoryW(extended(link).c_str());
      }
    }
    log::use_file(log::default_place());
  }

  // A link at `link` to `target` made by the player: on Linux's side under Wine, a junction on
  // Windows. Empty, or why not.
  std::string players_link(const fs::path& target, const fs::path& link) {
    links_.push_back(link);
    if (!under_wine()) return make_junction(target, link);
    if (auto failed = run_on_linux("ln -s " + quoted(unix_name(target)) + " " + quoted(unix_name(link)), temp / "done");
        !failed.empty()) {
      return failed;
    }
    return is_reparse_point(link) ? "" : "Wine shows no reparse point for a link made on the Linux side";
  }

  // A link at `link` to `target` made by another user: under Wine, a link whose target belongs to
  // another Unix user (Wine tells only the target's owner). Empty, or why not.
  std::string another_users_link(const fs::path& target, const fs::path& link) {
    if (!under_wine()) {
      return "another account's junction needs that account: only a Windows machine with two users shows it";
    }
    links_.push_back(link);
    const std::string other = std::to_string(65534);
    if (auto failed = run_on_linux("ln -s " + quoted(unix_name(target)) + " " + quoted(unix_name(link)) +
                                       " && chown -h " + other + " " + quoted(unix_name(link)) + " && chown -R " + other +
                                       " " + quoted(unix_name(target)),
                                   temp / "done");
        !failed.empty()) {
      return failed;
    }
    if (!is_reparse_point(link)) return "Wine shows no reparse point for a link made on the Linux side";
    return owner_of(link) != own_user() ? "" : "Wine gives the link to this user: chown needs root, run the tests as root";
  }

  // The owner's SID as text, as the system tells it for the object that opening `path` gives.
  static std::string owner_of(const fs::path& path) {
    const HANDLE handle = ::CreateFileW(extended(path).c_str(), READ_CONTROL, 7, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return "(cannot open)";
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::string text = "(no owner)";
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) == ERROR_SUCCESS) {
      text = sid_text(owner);
    }
    if (descriptor != nullptr) ::LocalFree(descriptor);
    ::CloseHandle(handle);
    return text;
  }

  void publish(const std::map<std::string, std::string>& files) {
    json listed = json::object();
    for (const auto& [key, content] : files) {
      listed[key] = zlib_crc_text(content);
      portal.set("/files/" + key, text_reply(content));
    }
    serve_manifest({{"url", portal.url("/files")}, {"files", listed}});
  }

  const fs::path elsewhere = temp / "elsewhere";
  const fs::path other_disk = temp / "other-disk";

 private:
  std::vector<fs::path> links_;
};

TEST_F(LinksOnWindows, ADownloadWritesNothingThroughAnotherUsersLinkAndACheckHashesNothingThroughIt) {
  write_file(elsewhere / "current.dat", "current");
  if (const auto reason = another_users_link(elsewhere, client_file("data/things")); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  // What Wine shows of it: the attribute by name, no reparse tag, the target's owner.
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(extended(client_file("data/things")).c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  ::FindClose(search);
  EXPECT_NE(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  EXPECT_EQ(found.dwReserved0, 0u) << "no reparse tag";
  EXPECT_EQ(owner_of(client_file("data/things")), "S-1-5-7") << "the owner Wine gives another Unix user's folder";

  publish({{"data/things/current.dat", "current"}, {"data/things/items.dat", "new items"},
           {"data/things/1098/items.dat", "new"}, {"other.dat", "other"}});
  const auto before = contents(elsewhere);

  EXPECT_EQ(app.CheckForUpdates(install_dir),
            Stale({"data/things/1098/items.dat", "data/things/current.dat", "data/things/items.dat", "other.dat"}))
      << "current.dat is not hashed through the link";
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(context.events().back(),
            (RecordedEvent{"updateError", "Failed to download 3 of 4 files. Please try again."}));
  EXPECT_EQ(contents(elsewhere), before) << "nothing written, made or left through the link";
  EXPECT_EQ(read_file(client_file("other.dat")), "other");
  const std::string logged = read_file(temp / "launcher.log");
  EXPECT_NE(logged.find("refused data/things/items.dat: data/things is a link that S-1-5-7 made"), std::string::npos)
      << logged;
}

TEST_F(LinksOnWindows, TheCleanupAndTheManifestWalkEnterNoLinkOfAnotherUser) {
  test_support::IdleProcess ended_process;
  ended_process.end();
  const std::string leftover = ".duskmire-" + std::to_string(ended_process.number()) + "-1.part";
  write_file(elsewhere / leftover, "named like a leftover, but not the launcher's to remove");
  write_file(client_file("top.dat"), "top");
  if (const auto reason = another_users_link(elsewhere, client_file("data/things")); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  publish({{"top.dat", "top"}, {"new.dat", "new"}});

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(elsewhere / leftover), "named like a leftover, but not the launcher's to remove");
  std::vector<std::string> walked;
  EXPECT_FALSE(update::native::walk_files(install_dir, false, [&](const fs::path&, std::string_view name) {
    walked.emplace_back(name);
  }));
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, (std::vector<std::string>{"new.dat", "top.dat"})) << "the manifest tool's walk";
}

TEST_F(LinksOnWindows, APlayersOwnLinkIsFollowedByTheDownloadTheCheckAndTheCleanup) {
  test_support::IdleProcess ended_process;
  ended_process.end();
  const std::string leftover = ".duskmire-" + std::to_string(ended_process.number()) + "-1.part";
  write_file(other_disk / "items.dat", "old items");
  write_file(other_disk / leftover, "left by a crash");
  if (const auto reason = players_link(other_disk, client_file("data/things")); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  publish({{"data/things/items.dat", "new items"}, {"data/things/1098/items.dat", "new"}});

  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"data/things/1098/items.dat", "data/things/items.dat"}));
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_EQ(contents(other_disk), (std::map<std::string, std::string>{{"1098", ""},
                                                                      {"1098/items.dat", "new"},
                                                                      {"items.dat", "new items"}}))
      << "written through the link, and the leftover there removed";
  EXPECT_TRUE(is_reparse_point(client_file("data/things"))) << "the link stays the player's way to the folder";
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

}  // namespace
}  // namespace duskmire::test_support
