#include "update/client_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace duskmire::update {
namespace {

// The path with "/" separators, in UTF-8 on every system (generic_string() is in the code page on
// Windows).
std::string generic_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return {text.begin(), text.end()};
}

struct PathCase {
  const char* name;
  std::string key;
  std::optional<std::string> inside;  // the path below the folder, or nothing when passed over
  // A name POSIX holds and Windows cannot (":", "?", a trailing "."): passed over there
  // (tests/windows/).
  bool posix_only = false;
};

const PathCase kCases[] = {
    {"plain name", "a.txt", "a.txt"},
    {"slashes", "data/things/b.dat", "data/things/b.dat"},
    {"backslashes", "data\\things\\b.dat", "data/things/b.dat"},
    {"mixed separators", "data\\things/b.dat", "data/things/b.dat"},
    {"dot names dropped", "./data/./b.dat", "data/b.dat"},
    {"doubled separators", "data//b.dat", "data/b.dat"},
    {"dot-dot inside the folder", "data/old/../b.dat", "data/b.dat"},
    {"dot-dot back to the top", "a/b/../../c.txt", "c.txt"},
    {"three dots is a name", "...", "...", true},
    {"trailing separator", "data/b.dat/", "data/b.dat"},
    {"UTF-8 names", "mapas/\xC3\x8Dgneo \xC3\xA7.otbm", "mapas/\xC3\x8Dgneo \xC3\xA7.otbm"},
    {"colon after the first name", "data/C:b.dat", "data/C:b.dat", true},
    {"leading slash", "/data/a.txt", "data/a.txt"},
    {"leading backslash", "\\etc\\passwd", "etc/passwd"},
    {"two leading backslashes", "\\\\srv\\x", "srv/x"},
    {"many leading separators of both kinds", "/\\//\\a/b.txt", "a/b.txt"},
    {"UNC-looking share", "\\\\host\\share\\x.txt", "host/share/x.txt"},
    {"Win32 device prefix", "\\\\?\\C:\\x.txt", "?/C:/x.txt", true},

    {"dot-dot first", "../outside.txt", std::nullopt},
    {"only dot-dot", "..", std::nullopt},
    {"dot-dot climbs past the top", "a/../../outside.txt", std::nullopt},
    {"backslash dot-dot", "a\\..\\..\\outside.txt", std::nullopt},
    {"only separators", "/\\/", std::nullopt},
    {"leading separator, then dot-dot", "/../outside.txt", std::nullopt},
    {"leading separator before a drive", "/C:outside.txt", std::nullopt},
    {"leading backslashes before a drive", "\\\\C:\\x.dll", std::nullopt},
    {"drive relative", "C:outside.txt", std::nullopt},
    {"drive absolute", "C:\\Windows\\x.dll", std::nullopt},
    {"drive with slash", "d:/x.dll", std::nullopt},
    {"drive behind a dot name", "./C:outside.txt", std::nullopt},
    {"drive once dot-dot is applied", "a/../C:\\x.dll", std::nullopt},
    {"NUL byte", std::string("a.txt\0../../x", 13), std::nullopt},
    {"a name of the launcher's temporaries", "data/.duskmire-resume-0123.part", std::nullopt},
    {"one in capitals, which Windows takes for the same", "data/.DUSKMIRE-4-2.PART", std::nullopt},
    {"a folder of such a name", ".duskmire-x/a.dat", ".duskmire-x/a.dat"},
    {"empty key", "", std::nullopt},
    {"the folder itself", ".", std::nullopt},
    {"back to the folder itself", "a/..", std::nullopt},
};

TEST(ClientFilePath, JoinsInsideTheFolderOrPassesOver) {
  const std::filesystem::path folder = "/games/client_files";
  for (const PathCase& row : kCases) {
    SCOPED_TRACE(row.name);
    const auto path = client_file_path(folder, row.key);
#ifdef _WIN32
    if (row.posix_only) {
      EXPECT_FALSE(path.has_value());
      continue;
    }
#endif
    if (row.inside) {
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(generic_utf8(*path), "/games/client_files/" + *row.inside);
    } else {
      EXPECT_FALSE(path.has_value()) << generic_utf8(*path);
    }
  }
}

TEST(ClientFilePath, KeepsARelativeFolderRelative) {
  EXPECT_EQ(generic_utf8(*client_file_path("client_files", "a\\b.txt")), "client_files/a/b.txt");
}

}  // namespace
}  // namespace duskmire::update
