// The Windows installer (packaging/windows/duskmire.nsi) under Wine, run as a player's package
// manager runs it: silently, into the default per-user folder and into one given with /D. What it
// leaves is read back as Windows would read it: the files, the installed-programs entry, the
// shortcuts (their working folder read from the shell link's own bytes), and a start through the
// shortcut as a click makes it, which opens the launcher against the stand-in WebView2 runtime and
// finds the client in the install folder's client_files. Then the uninstaller, from the entry's
// QuietUninstallString.
#include <gtest/gtest.h>

#include <winsock2.h>  // before windows.h
#include <windows.h>
// after windows.h, which they need
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "launcher_harness.hpp"
#include "support/files.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Duskmire";
constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

std::optional<std::wstring> registry_text(const wchar_t* name) {
  wchar_t value[4096];
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

std::optional<DWORD> registry_number(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (::RegGetValueW(HKEY_CURRENT_USER, kUninstallKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

bool entry_exists() {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

fs::path known_folder(const KNOWNFOLDERID& id) {
  wchar_t* path = nullptr;
  fs::path folder;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) folder = path;
  ::CoTaskMemFree(path);
  return folder;
}

// What a shell link (.lnk, [MS-SHLLINK]) says about where it leads: the target's local path from
// its LinkInfo, and the working folder from its StringData, as Explorer reads them on a click.
struct ShellLink {
  std::string target;
  std::wstring working_folder;
};

std::optional<ShellLink> read_shell_link(const fs::path& file) {
  const std::string bytes = read_file(file);
  const auto u16 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    if (at + 2 > bytes.size()) return std::nullopt;
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
  };
  const auto u32 = [&](std::size_t at) -> std::optional<std::uint32_t> {
    const auto low = u16(at);
    const auto high = u16(at + 2);
    if (!low || !high) return std::nullopt;
    return *low | *high << 16;
  };
  // The header: its size 0x4C and the shell link's class identifier.
  constexpr unsigned char kClass[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  if (u32(0) != 0x4Cu || bytes.size() < 0x4C || std::memcmp(bytes.data() + 4, kClass, 16) != 0) return std::nullopt;
  const std::uint32_t flags = *u32(0x14);
  constexpr std::uint32_t kHasIdList = 0x1, kHasLinkInfo = 0x2, kHasName = 0x4, kHasRelativePath = 0x8,
                          kHasWorkingDir = 0x10, kIsUnicode = 0x80;
  std::size_t at = 0x4C;
  if (flags & kHasIdList) {
    const auto size = u16(at);
    if (!size) return std::nullopt;
    at += 2 + *size;
  }
  ShellLink link;
  if (flags & kHasLinkInfo) {
    const auto size = u32(at);
    const auto local_path = u32(at + 16);  // LocalBasePathOffset, from the LinkInfo's start
    if (!size || !local_path) return std::nullopt;
    if (*local_path != 0 && at + *local_path < bytes.size()) link.target = bytes.c_str() + at + *local_path;
    at += *size;
  }
  // StringData: each present string as a count of characters and the characters.
  for (const std::uint32_t field : {kHasName, kHasRelativePath, kHasWorkingDir}) {
    if (!(flags & field)) continue;
    const auto count = u16(at);
    if (!count) return std::nullopt;
    at += 2;
    const std::size_t size = *count * ((flags & kIsUnicode) ? 2 : 1);
    if (at + size > bytes.size()) return std::nullopt;
    if (field == kHasWorkingDir) {
      if (flags & kIsUnicode) {
        for (std::size_t i = 0; i < *count; ++i) link.working_folder += static_cast<wchar_t>(*u16(at + 2 * i));
      } else {
        link.working_folder = wide(bytes.substr(at, size));
      }
    }
    at += size;
  }
  // Wine counts a terminating NUL in, which the format leaves out; both read as the same name.
  if (const auto nul = link.working_folder.find(L'\0'); nul != std::wstring::npos) link.working_folder.resize(nul);
  return link;
}

// Where programs installed for one user go (FOLDERID_UserProgramFiles, which Wine does not know).
fs::path default_folder() { return known_folder(FOLDERID_LocalAppData) / L"Programs" / L"Duskmire"; }

// A process the test did not start itself, found by its window; ended at the latest by the
// destructor.
class FoundProcess {
 public:
  explicit FoundProcess(DWORD id)
      : handle_(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, id)) {}
  ~FoundProcess() {
    if (handle_ == nullptr) return;
    if (::WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT) ::TerminateProcess(handle_, 99);
    ::CloseHandle(handle_);
  }
  FoundProcess(const FoundProcess&) = delete;
  FoundProcess& operator=(const FoundProcess&) = delete;
  std::optional<DWORD> await_exit() {
    if (handle_ == nullptr ||
        ::WaitForSingleObject(handle_, static_cast<DWORD>(kPatience.count() * 1000)) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(handle_, &status);
    return status;
  }

 private:
  HANDLE handle_;
};

// The process whose top-level window has this title and class, or 0.
DWORD process_with_window(const wchar_t* title, const wchar_t* class_name) {
  const HWND window = ::FindWindowW(class_name, title);
  DWORD process = 0;
  if (window != nullptr) ::GetWindowThreadProcessId(window, &process);
  return process;
}

// Runs a program with this command line and waits for it; its exit status, or nothing.
std::optional<DWORD> run(std::wstring command_line) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    ADD_FAILURE() << "cannot run " << utf8(command_line) << ": error " << ::GetLastError();
    return std::nullopt;
  }
  ::CloseHandle(process.hThread);
  std::optional<DWORD> status;
  if (::WaitForSingleObject(process.hProcess, static_cast<DWORD>(kPatience.count() * 1000)) == WAIT_OBJECT_0) {
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    status = code;
  }
  ::CloseHandle(process.hProcess);
  return status;
}

bool is_there(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The installer writes shortcuts onto the desktop and into the Start menu: while the test runs,
// both are folders of its own (the user's shell folders, as the shell reads them), and whatever an
// earlier, interrupted run left of an installation is gone.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) == 0) {
      GTEST_SKIP() << "no X display: run under xvfb-run with DUSKMIRE_WINE_DISPLAY=1";
    }
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    redirect(L"Desktop", desktop);
    redirect(L"Programs", programs);
    forget_installation(default_folder());
  }

  void TearDown() override {
    forget_installation(default_folder());
    for (const auto& [name, value] : saved_folders_) {
      HKEY key = nullptr;
      if (::RegOpenKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
      if (value) {
        ::RegSetValueExW(key, name.c_str(), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                         static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
      } else {
        ::RegDeleteValueW(key, name.c_str());
      }
      ::RegCloseKey(key);
    }
    ::CoUninitialize();
  }

  void redirect(const std::wstring& name, const fs::path& folder) {
    fs::create_directories(folder);
    wchar_t value[4096];
    DWORD size = sizeof value;
    saved_folders_[name] = ::RegGetValueW(HKEY_CURRENT_USER, kShellFolders, name.c_str(),
                                          RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value,
                                          &size) == ERROR_SUCCESS
                               ? std::optional<std::wstring>(value)
                               : std::nullopt;
    const std::wstring path = windows_path(folder).native();
    ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, name.c_str(), REG_EXPAND_SZ, path.c_str(),
                                static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  static void forget_installation(const fs::path& folder) {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // The installation as a player finds it: the launcher and the uninstaller in `folder`, both
  // shortcuts leading there with it as their working folder, the installed-programs entry.
  void expect_installed_in(const fs::path& folder) {
    const std::wstring place = windows_path(folder).native();
    EXPECT_TRUE(read_file(folder / L"duskmire.exe") == read_file(windows_path(DUSKMIRE_LAUNCHER)))
        << "not the launcher at " << utf8((folder / L"duskmire.exe").native());
    EXPECT_TRUE(is_there(folder / L"uninstall.exe"));
    for (const fs::path& shortcut : {desktop / L"Duskmire.lnk", programs / L"Duskmire.lnk"}) {
      SCOPED_TRACE(utf8(shortcut.native()));
      const auto link = read_shell_link(shortcut);
      ASSERT_TRUE(link) << "no shell link there";
      EXPECT_EQ(link->working_folder, place) << "the folder a click starts the launcher in";
      EXPECT_EQ(link->target, utf8(place + L"\\duskmire.exe"));
    }
    EXPECT_EQ(registry_text(L"DisplayName"), L"Duskmire");
    EXPECT_EQ(registry_text(L"DisplayIcon"), place + L"\\duskmire.exe,0");
    EXPECT_EQ(registry_text(L"DisplayVersion"), L"1.0.0");
    EXPECT_EQ(registry_text(L"Publisher"), L"Tolbrin");
    EXPECT_EQ(registry_text(L"InstallLocation"), place);
    EXPECT_EQ(registry_text(L"UninstallString"), L"\"" + place + L"\\uninstall.exe\"");
    EXPECT_EQ(registry_text(L"QuietUninstallString"), L"\"" + place + L"\\uninstall.exe\" /S");
    EXPECT_EQ(registry_number(L"NoModify"), 1u);
    EXPECT_EQ(registry_number(L"NoRepair"), 1u);
    // In KiB, the launcher's own files.
    const auto size = fs::file_size(folder / L"duskmire.exe") + fs::file_size(folder / L"uninstall.exe");
    EXPECT_EQ(registry_number(L"EstimatedSize"), static_cast<DWORD>(size / 1024)) << size << " bytes";
  }

  // Uninstalls through the entry's QuietUninstallString. The uninstaller copies itself to the
  // temporary folder and goes on from there, so the end is awaited as the files' going.
  void uninstall_quietly(const std::wstring& more = L"") {
    const auto quiet = registry_text(L"QuietUninstallString");
    ASSERT_TRUE(quiet);
    EXPECT_EQ(run(*quiet + more), 0u);
  }

  TempDir temp;
  const fs::path desktop = temp / "Desktop";
  const fs::path programs = temp / "Start Menu Programs";
  std::map<std::wstring, std::optional<std::wstring>> saved_folders_;
};

TEST_F(InstallerTest, InstallsPerUserStartsFromItsShortcutInItsFolderAndUninstalls) {
  // Silently, into the default folder: %LOCALAPPDATA%\Programs\Duskmire.
  const fs::path folder = default_folder();
  ASSERT_EQ(run(L"\"" + windows_path(DUSKMIRE_INSTALLER).native() + L"\" /S"), 0u);
  expect_installed_in(folder);
  ASSERT_FALSE(HasFailure()) << "the start through the shortcut needs the installation above";

  // A click on the desktop shortcut: the launcher starts in the install folder and shows its
  // window; PLAY GAME finds the client in that folder's client_files.
  std::filesystem::create_directories(folder / L"client_files");
  std::filesystem::copy_file(DUSKMIRE_FAKE_CLIENT, folder / L"client_files" / L"otclient_dx_x64.exe");
  StandinChannel standin;
  const fs::path report = temp / "client-report.txt";
  for (const auto& [name, value] : std::map<std::wstring, std::wstring>{
           {L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", windows_path(DUSKMIRE_STANDIN_RUNTIME).native()},
           {L"DUSKMIRE_STANDIN_CONTROL", std::to_wstring(standin.port())},
           {L"DUSKMIRE_LAUNCH_REPORT", windows_path(report).native()},
           {L"DUSKMIRE_LAUNCH_MARK", L"from the shortcut"}}) {
    ::SetEnvironmentVariableW(name.c_str(), value.c_str());
  }
  SHELLEXECUTEINFOW click{};
  click.cbSize = sizeof click;
  click.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  const std::wstring shortcut = windows_path(desktop / L"Duskmire.lnk").native();
  click.lpFile = shortcut.c_str();
  click.nShow = SW_SHOWNORMAL;
  ASSERT_TRUE(::ShellExecuteExW(&click)) << "error " << ::GetLastError();
  ASSERT_TRUE(standin.await_event("navigation_held"));
  DWORD launcher = 0;
  ASSERT_TRUE(eventually([&] { return (launcher = process_with_window(L"Duskmire", L"DuskmireWindow")) != 0; }))
      << "waited " << kPatience.count() << " s for the launcher's window";
  FoundProcess process(launcher);
  standin.order({{"do", "complete_navigation"}});
  ASSERT_TRUE(eventually([] { return ::IsWindowVisible(::FindWindowW(L"DuskmireWindow", L"Duskmire")) != FALSE; }))
      << "waited " << kPatience.count() << " s for the window to show";
  standin.order({{"do", "post"},
                 {"message", {{"id", 1}, {"object", "App"}, {"method", "LaunchGame"}, {"args", std::vector<std::string>{"client_files"}}}},
                 {"secret", true},
                 {"source", "https://duskmire.invalid/"}});
  EXPECT_EQ(process.await_exit(), 0u) << "the launcher ends once the client runs";
  ASSERT_TRUE(eventually([&] { return read_file(report).find("mark=from the shortcut") != std::string::npos; }))
      << "waited " << kPatience.count() << " s for the client's report at " << report.string();
  const std::string client = read_file(report);
  const std::string client_folder = utf8(windows_path(folder).native() + L"\\client_files");
  EXPECT_NE(client.find("folder=" + client_folder + "\n"), std::string::npos) << client;
  EXPECT_NE(client.find("program=" + client_folder + "\\otclient_dx_x64.exe\n"), std::string::npos) << client;

  // Quietly: the launcher, the shortcuts and the entry go; the game the player downloaded stays.
  uninstall_quietly();
  EXPECT_TRUE(eventually([&] {
    return !is_there(folder / L"duskmire.exe") && !is_there(folder / L"uninstall.exe") && !entry_exists() &&
           !is_there(desktop / L"Duskmire.lnk") && !is_there(programs / L"Duskmire.lnk");
  })) << "waited " << kPatience.count() << " s for the uninstaller to remove the launcher, its shortcuts and entry";
  EXPECT_TRUE(read_file(folder / L"client_files" / L"otclient_dx_x64.exe") == read_file(DUSKMIRE_FAKE_CLIENT))
      << "a quiet uninstall keeps client_files";
}

TEST_F(InstallerTest, InstallsIntoTheFolderGivenWithDAndRemovesTheGameWhenAskedTo) {
  const fs::path folder = temp / "Games of mine" / "Duskmire";
  ASSERT_EQ(run(L"\"" + windows_path(DUSKMIRE_INSTALLER).native() + L"\" /S /D=" + windows_path(folder).native()), 0u);
  expect_installed_in(folder);
  EXPECT_FALSE(is_there(default_folder() / L"duskmire.exe"));

  write_file(folder / "client_files" / "data" / "things.dat", "the game's");
  uninstall_quietly(L" /REMOVECLIENTFILES");
  EXPECT_TRUE(eventually([&] { return !is_there(folder) && !entry_exists(); }))
      << "waited " << kPatience.count() << " s for the uninstaller to remove " << utf8(folder.native())
      << " with its client_files, and the entry";
  EXPECT_TRUE(is_there(temp / "Games of mine")) << "only the install folder goes";
}

}  // namespace
}  // namespace duskmire::test_support
