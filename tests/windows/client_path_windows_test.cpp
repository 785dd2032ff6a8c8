#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "update/client_path.hpp"

namespace duskmire::update {
namespace {

using test_support::TempDir;

// Inside `folder` by Windows's own reading of the two paths: no drive, no share, no root of its
// own, and no ".." left at the front.
::testing::AssertionResult lies_inside(const std::filesystem::path& result, const std::filesystem::path& folder) {
  const std::filesystem::path relative = result.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || relative.has_root_name() || relative.has_root_directory() ||
      *relative.begin() == "..") {
    return ::testing::AssertionFailure() << result.u8string().size() << " bytes, relative part \""
                                         << reinterpret_cast<const char*>(relative.u8string().c_str()) << "\"";
  }
  return ::testing::AssertionSuccess();
}

TEST(ClientPathOnWindows, PassesOverKeysThatWindowsReadsAsLeavingTheFolder) {
  const TempDir temp;
  const std::filesystem::path folder = temp / "client_files";
  const char* const refused[] = {
      "C:x", "c:x", "C:\\x", "C:/x", "C:", "\\\\C:\\x", "./C:x", "a\\..\\C:x",
      "..",  "..\\x", "a\\..\\..\\x", "a/../../x", ".", "a\\..",
      // ":" anywhere: a drive the path library reads after any one UTF-16 unit, ASCII or not ("é:",
      // "€:"), an alternate data stream, a colon in a name that ".." removes.
      "\xC3\xA9:/x", "\xC3\xA9:x", "\xE2\x82\xAC:\\x", "data/C:x", "data/a.txt:x", "data/a.txt::$DATA",
      "x:y/../z",
  };
  for (const char* key : refused) {
    SCOPED_TRACE(key);
    const auto result = client_file_path(folder, key);
    EXPECT_FALSE(result.has_value()) << reinterpret_cast<const char*>(result->u8string().c_str());
  }
  // What such keys, and rooted ones, would do if they were joined as Windows paths: the reason
  // for joining names as text.
  EXPECT_EQ((folder / "C:\\x").root_name(), "C:");
  EXPECT_EQ((folder / std::filesystem::path(u8"\u00e9:x")).root_name(), std::filesystem::path(u8"\u00e9:"));
  EXPECT_FALSE(lies_inside(folder / "\\\\srv\\share\\x", folder));
  EXPECT_FALSE(lies_inside(folder / "..\\x", folder));
}

TEST(ClientPathOnWindows, KeepsEveryOtherKeyInsideTheFolder) {
  const TempDir temp;
  const std::filesystem::path folder = temp / "client_files";
  struct Row {
    const char* key;
    std::u8string relative;  // where it lands, in Windows's own form
  };
  const Row rows[] = {
      {"a\\b.txt", u8"a\\b.txt"},
      {"a/b.txt", u8"a\\b.txt"},
      {"a/./b\\..\\c.txt", u8"a\\c.txt"},
      {"mods//x.lua", u8"mods\\x.lua"},
      {"карты/Ελληνικά/データ.bin", u8"карты\\Ελληνικά\\データ.bin"},
      // Separators in front are empty names, as on every system: shares, device names and rooted
      // paths land below the folder.
      {"\\\\srv\\share\\x", u8"srv\\share\\x"},
      {"//srv/share/x", u8"srv\\share\\x"},
      {"\\\\.\\pipe\\x", u8"pipe\\x"},
      {"\\x", u8"x"},
      {"/x", u8"x"},
      // Near the names Windows cannot hold, but not among them.
      {"CONSOLE.txt", u8"CONSOLE.txt"},
      {"data/COM10", u8"data\\COM10"},
      {"LPT", u8"LPT"},
      {"nul_x.txt", u8"nul_x.txt"},
      {"conin.dat", u8"conin.dat"},
      {".hidden", u8".hidden"},
      {"a b.c d", u8"a b.c d"},
      {"a.b.c", u8"a.b.c"},
      {"percent%20#hash~tilde", u8"percent%20#hash~tilde"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    const auto result = client_file_path(folder, row.key);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(lies_inside(*result, folder));
    EXPECT_EQ(result->lexically_normal().lexically_relative(folder).u8string(), row.relative);
  }
}

TEST(ClientPathOnWindows, MakesFoldersWithDriveLettersLongAndNonAsciiNames) {
  const TempDir temp;
  const std::filesystem::path deep = temp.path() / std::filesystem::path(u8"Καλημέρα") /
                                     std::string(120, 'd') / std::string(120, 'e') / std::string(120, 'f');
  ASSERT_GT(deep.native().size(), 260u);
  EXPECT_FALSE(make_folders(deep));
  const DWORD attributes = ::GetFileAttributesW((L"\\\\?\\" + deep.native()).c_str());
  EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_FALSE(make_folders(deep)) << "an existing folder is no error";
}

}  // namespace
}  // namespace duskmire::update
