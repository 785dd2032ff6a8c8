// Where the launcher's own WebView2 loader finds the runtime, from the variable, the client
// registrations and the files that exist: the rule Microsoft's loader follows.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/win/runtime_location.hpp"

namespace duskmire::shell::win {
namespace {

const std::wstring kExeFolder = L"C:\\Games\\Duskmire";
// Begins with a separator, so that a row joins it straight to a folder name. In the row whose
// registration ends in a backslash the file is still listed as kStable + kLibrary, so a lookup
// with the separator doubled would miss it.
const std::wstring kLibrary = L"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";
// The last part of the folder's name, 120.0.2210.91, is what the evergreen rows expect as the
// version.
const std::wstring kStable = L"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application\\120.0.2210.91";
const std::wstring kUser = L"C:\\Users\\p\\AppData\\Local\\Microsoft\\EdgeWebView\\Application\\121.0.2277.83";

// One set of facts for locate_runtime and the answer it must give. Paths in `files` are compared
// exactly, so a difference in case or separators counts as a missing file. Evergreen rows leave
// library_version empty, so the version they expect cannot have come from the library.
struct Case {
  const char* name;
  std::optional<std::wstring> variable;
  std::vector<std::wstring> registrations;
  std::set<std::wstring> files;
  std::optional<std::wstring> library_version;  // what the fixed runtime's library says
  // Expected: no runtime, or this one.
  std::optional<LocatedRuntime> expected;
};

TEST(RuntimeLocation, FollowsTheOfficialLoadersRule) {
  // Rows fill Case in the order of its fields: the first nullopt is an unset variable, and one in
  // the last place means that no runtime is expected.
  const std::vector<Case> cases = {
      {"nothing installed", std::nullopt, {}, {}, std::nullopt, std::nullopt},
      {"evergreen, its folder names the version", std::nullopt, {kStable}, {kStable + kLibrary}, std::nullopt,
       LocatedRuntime{RuntimeKind::evergreen, kStable + kLibrary, L"120.0.2210.91", true}},
      {"the first registration read wins (per user before machine-wide)", std::nullopt, {kUser, kStable},
       {kUser + kLibrary, kStable + kLibrary}, std::nullopt,
       LocatedRuntime{RuntimeKind::evergreen, kUser + kLibrary, L"121.0.2277.83", true}},
      {"a registration without its library is passed over", std::nullopt, {kUser, kStable}, {kStable + kLibrary},
       std::nullopt, LocatedRuntime{RuntimeKind::evergreen, kStable + kLibrary, L"120.0.2210.91", true}},
      {"a trailing separator does not hide the version", std::nullopt, {kStable + L"\\"}, {kStable + kLibrary},
       std::nullopt, LocatedRuntime{RuntimeKind::evergreen, kStable + kLibrary, L"120.0.2210.91", true}},
      {"a folder not named as a version is passed over", std::nullopt, {L"C:\\Edge\\Application\\current", kStable},
       {L"C:\\Edge\\Application\\current" + kLibrary, kStable + kLibrary}, std::nullopt,
       LocatedRuntime{RuntimeKind::evergreen, kStable + kLibrary, L"120.0.2210.91", true}},
      {"older than the loader accepts: reported, not loadable", std::nullopt, {L"C:\\Edge\\85.0.564.70"},
       {L"C:\\Edge\\85.0.564.70" + kLibrary}, std::nullopt,
       LocatedRuntime{RuntimeKind::evergreen, L"C:\\Edge\\85.0.564.70" + kLibrary, L"85.0.564.70", false}},
      {"an old one gives way to a loadable one after it", std::nullopt, {L"C:\\Edge\\85.0.564.70", kStable},
       {kStable + kLibrary}, std::nullopt,
       LocatedRuntime{RuntimeKind::evergreen, kStable + kLibrary, L"120.0.2210.91", true}},
      {"the variable names a fixed runtime, registrations unread", L"D:\\WebView2Fixed", {kStable},
       {L"D:\\WebView2Fixed" + kLibrary, kStable + kLibrary}, L"119.0.2151.97",
       LocatedRuntime{RuntimeKind::fixed_version, L"D:\\WebView2Fixed" + kLibrary, L"119.0.2151.97", true}},
      {"a relative variable is below the executable's folder", L"runtime", {}, {kExeFolder + L"\\runtime" + kLibrary},
       L"119.0.2151.97",
       LocatedRuntime{RuntimeKind::fixed_version, kExeFolder + L"\\runtime" + kLibrary, L"119.0.2151.97", true}},
      {"a UNC variable is taken as it is", L"\\\\server\\share\\wv2", {}, {L"\\\\server\\share\\wv2" + kLibrary},
       L"119.0.2151.97",
       LocatedRuntime{RuntimeKind::fixed_version, L"\\\\server\\share\\wv2" + kLibrary, L"119.0.2151.97", true}},
      {"a variable whose folder has no library: no runtime", L"D:\\Nothing", {kStable}, {kStable + kLibrary},
       std::nullopt, std::nullopt},
      {"an empty variable counts as unset", L"", {kStable}, {kStable + kLibrary}, std::nullopt,
       LocatedRuntime{RuntimeKind::evergreen, kStable + kLibrary, L"120.0.2210.91", true}},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // The lambdas refer to the row, so the facts must not outlive this pass of the loop.
    // library_version gives the row's answer whatever path it is asked about.
    RuntimeFacts facts{
        .fixed_folder_variable = row.variable,
        .executable_folder = kExeFolder,
        .registrations = row.registrations,
        .file_exists = [&](const std::wstring& path) { return row.files.contains(path); },
        .library_version = [&](const std::wstring&) { return row.library_version; },
    };
    const auto found = locate_runtime(facts);
    // An assertion, not an expectation, because the lines below read both values; a mismatch here
    // ends the test and leaves later rows unrun.
    ASSERT_EQ(found.has_value(), row.expected.has_value());
    if (!found) continue;
    EXPECT_EQ(found->kind, row.expected->kind);
    EXPECT_EQ(found->library, row.expected->library);
    EXPECT_EQ(found->version, row.expected->version);
    EXPECT_EQ(found->loadable, row.expected->loadable);
  }
}

TEST(RuntimeLocation, ReadsVersionsAsFourNumbersOnly) {
  EXPECT_TRUE(read_runtime_version(L"94.0.992.31"));
  EXPECT_TRUE(read_runtime_version(L"0.0.0.0"));
  // A mere count of dots would let some of these through: "94..992.31" and ".94.0.992" have three,
  // but also an empty part. 4294967296 is 2^32, one more than an unsigned 32-bit number holds.
  const std::vector<std::wstring> not_versions = {L"",  L"94.0.992", L"94.0.992.31.1", L"94..992.31",
                                                  L"94.0.992.31 beta", L"v94.0.992.31", L"94.0.992.4294967296",
                                                  L".94.0.992"};
  for (std::size_t row = 0; row < not_versions.size(); ++row) {
    EXPECT_FALSE(read_runtime_version(not_versions[row])) << "row " << row;
  }
}

}  // namespace
}  // namespace duskmire::shell::win
