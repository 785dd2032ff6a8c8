// Where the WebView2 runtime is and which version it is, decided as Microsoft's own loader
// (WebView2Loader.dll) decides it, from facts read beforehand: the environment variable, the
// runtime's client registrations and which files exist. Pure, so that every rule can be tested
// without a registry (tests/windows/runtime_loader_test.cpp); runtime_loader.cpp reads the facts.
//
// The rule (sources in docs/windows-port.md):
// 1. WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, when set and not empty, names a fixed-version runtime
//    (runtime type 1). A drive path ("C:\...") or a UNC path ("\\...") is taken as it is; any other
//    text is relative to the executable's folder. Its library is
//    <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll, and its version is the library's own
//    (version resource: the string ProductVersion of table 040904B0, else the fixed FILEVERSION).
//    Without that library there is no runtime; the registrations are not looked at.
// 2. Otherwise the Evergreen runtime (runtime type 0), through its client registration: for each
//    channel (stable, beta, dev, canary, in that order), per user first, then machine-wide, the
//    key Software\Microsoft\EdgeUpdate\ClientState\{channel} in the registry's 32-bit view
//    (HKLM: SOFTWARE\WOW6432Node\... on 64-bit Windows; HKCU\Software is shared by both views),
//    string value "EBWebView": the folder of one runtime version, named after the version
//    ("...\EdgeWebView\Application\120.0.2210.91"). The folder's last name is the version; the
//    library is <folder>\EBWebView\x64\EmbeddedBrowserWebView.dll. The first registration whose
//    version reads as four numbers, is at least 86.0.616.0 (the oldest the loader accepts) and
//    whose library exists is the runtime.
// 3. A registration with a readable version older than that is still reported, as not loadable,
//    so that the runtime check tells the user it needs updating rather than that none is there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmire::shell::win {

inline constexpr std::wstring_view kFixedRuntimeVariable = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr std::wstring_view kClientStateKey = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";
inline constexpr std::wstring_view kRuntimeFolderValue = L"EBWebView";
inline constexpr std::wstring_view kRuntimeLibrary = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// Stable, beta, dev, canary: the order in which the loader prefers them.
inline constexpr std::array<std::wstring_view, 4> kRuntimeChannels = {
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"};
inline constexpr std::array<std::uint32_t, 4> kOldestLoadableRuntime = {86, 0, 616, 0};

// The entry point's second argument.
enum class RuntimeKind : int { evergreen = 0, fixed_version = 1 };

struct RuntimeFacts {
  std::optional<std::wstring> fixed_folder_variable;  // the variable's value, if it is set
  std::wstring executable_folder;                     // without a trailing separator
  // Every "EBWebView" value found, in the order the rule reads them (per channel: user, machine).
  std::vector<std::wstring> registrations;
  std::function<bool(const std::wstring& path)> file_exists;
  // The version a library's resources give, if any.
  std::function<std::optional<std::wstring>(const std::wstring& library)> library_version;
};

struct LocatedRuntime {
  RuntimeKind kind = RuntimeKind::evergreen;
  std::wstring library;  // the runtime's EmbeddedBrowserWebView.dll
  std::wstring version;  // as found; empty when the fixed runtime's library names none
  bool loadable = true;  // false: a registration too old for the loader (rule 3)
};

// Four decimal numbers separated by dots, nothing else.
inline std::optional<std::array<std::uint32_t, 4>> read_runtime_version(std::wstring_view text) {
  std::array<std::uint32_t, 4> numbers{};
  std::size_t index = 0;
  bool digit_seen = false;
  std::uint64_t number = 0;
  for (const wchar_t c : text) {
    if (c >= L'0' && c <= L'9') {
      number = number * 10 + static_cast<std::uint64_t>(c - L'0');
      if (number > 0xFFFFFFFFu) return std::nullopt;
      digit_seen = true;
    } else if (c == L'.' && digit_seen && index < 3) {
      numbers[index++] = static_cast<std::uint32_t>(number);
      number = 0;
      digit_seen = false;
    } else {
      return std::nullopt;
    }
  }
  if (!digit_seen || index != 3) return std::nullopt;
  numbers[3] = static_cast<std::uint32_t>(number);
  return numbers;
}

inline std::wstring join_runtime_path(std::wstring_view folder, std::wstring_view name) {
  std::wstring path(folder);
  while (!path.empty() && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return path + L"\\" + std::wstring(name);
}

inline bool is_absolute_windows_path(std::wstring_view path) {
  const bool drive = path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                     path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  const bool unc = path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\';
  return drive || unc;
}

inline std::optional<LocatedRuntime> locate_runtime(const RuntimeFacts& facts) {
  if (facts.fixed_folder_variable && !facts.fixed_folder_variable->empty()) {
    const std::wstring& value = *facts.fixed_folder_variable;
    const std::wstring folder =
        is_absolute_windows_path(value) ? value : join_runtime_path(facts.executable_folder, value);
    LocatedRuntime runtime{.kind = RuntimeKind::fixed_version, .library = join_runtime_path(folder, kRuntimeLibrary)};
    if (!facts.file_exists(runtime.library)) return std::nullopt;
    runtime.version = facts.library_version(runtime.library).value_or(std::wstring());
    return runtime;
  }

  std::optional<LocatedRuntime> too_old;
  for (const std::wstring& registration : facts.registrations) {
    std::wstring folder = registration;
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    const std::size_t separator = folder.find_last_of(L"\\/");
    const std::wstring name = separator == std::wstring::npos ? folder : folder.substr(separator + 1);
    const auto version = read_runtime_version(name);
    if (!version) continue;
    LocatedRuntime runtime{.kind = RuntimeKind::evergreen,
                           .library = join_runtime_path(folder, kRuntimeLibrary),
                           .version = name};
    if (*version < kOldestLoadableRuntime) {
      runtime.loadable = false;
      if (!too_old) too_old = runtime;
      continue;
    }
    if (facts.file_exists(runtime.library)) return runtime;
  }
  return too_old;
}

}  // namespace duskmire::shell::win
