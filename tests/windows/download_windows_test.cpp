#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/service_test.hpp"
#include "update/file_hash.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;

std::wstring extended(const std::filesystem::path& path) { return L"\\\\?\\" + path.lexically_normal().native(); }

// Reads a file through its "\\?\" name, which takes any length.
std::string read_long(const std::filesystem::path& path) {
  const HANDLE file = ::CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(cannot open: error " + std::to_string(::GetLastError()) + ")";
  std::string content(1 << 16, '\0');
  DWORD count = 0;
  ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &count, nullptr);
  ::CloseHandle(file);
  content.resize(count);
  return content;
}

// Every name in a folder as Windows lists it, in UTF-16.
std::vector<std::wstring> names_in(const std::filesystem::path& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((extended(folder) + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

class DownloadOnWindows : public ServiceTest {
 protected:
  void publish(const std::vector<std::pair<std::string, std::string>>& files) {
    json listed = json::object();
    for (const auto& [key, content] : files) {
      listed[key] = zlib_crc_text(content);
      portal.set("/files/" + key, text_reply(content));
    }
    serve_manifest({{"url", portal.url("/files")}, {"files", listed}});
  }
  [[nodiscard]] std::filesystem::path folder() const { return std::filesystem::path(install_dir); }
};

TEST_F(DownloadOnWindows, WritesAndHashesNonAsciiKeysAsUtf16Names) {
  const std::string key = "карты/Ελληνικά/データ.bin";
  publish({{key, "map data"}});

  ASSERT_TRUE(app.DownloadUpdates(install_dir));

  EXPECT_EQ(names_in(folder()), std::vector<std::wstring>{L"карты"});
  EXPECT_EQ(names_in(folder() / L"карты"), std::vector<std::wstring>{L"Ελληνικά"});
  EXPECT_EQ(names_in(folder() / L"карты" / L"Ελληνικά"), std::vector<std::wstring>{L"データ.bin"});
  EXPECT_EQ(read_long(folder() / L"карты" / L"Ελληνικά" / L"データ.bin"), "map data");
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt) << "the file is found and hashed under its name";
}

TEST_F(DownloadOnWindows, WritesAndHashesNamesLongerThanMaxPath) {
  const std::string key = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c') + ".dat";
  ASSERT_GT((folder() / key).native().size(), std::size_t{MAX_PATH});
  // Large enough to be hashed in ranges by several workers.
  std::string big(20 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  publish({{key, "long name"}, {std::string(200, 'z') + "/big.bin", big}});

  ASSERT_TRUE(app.DownloadUpdates(install_dir));

  EXPECT_EQ(read_long(folder() / std::string(100, 'a') / std::string(100, 'b') / (std::string(100, 'c') + ".dat")),
            "long name");
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  std::error_code error;
  EXPECT_EQ(update::getFileHash(folder() / key, error), zlib_crc_text("long name")) << error.message();
}

// A running game holds its files open without FILE_SHARE_DELETE: no rename may replace them.
TEST_F(DownloadOnWindows, LeavesAFileHeldOpenWithoutDeleteSharingAsItWas) {
  write_file(client_file("game.dat"), "old content");
  publish({{"game.dat", "new content"}, {"other.dat", "other"}});

  const HANDLE held = ::CreateFileW(extended(client_file("game.dat")).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(portal.requests_to("/files/game.dat").size(), 1u) << "the file was fetched";
  EXPECT_EQ(read_file(client_file("game.dat")), "old content");
  EXPECT_EQ(read_file(client_file("other.dat")), "other") << "the other files go on";
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"game.dat", "other.dat"})) << "no temporary file";
  EXPECT_EQ(app.CheckForUpdates(install_dir), (std::vector<std::string>{"game.dat"}));
  ::CloseHandle(held);

  // Once the game has let go, the next download replaces it.
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("game.dat")), "new content");
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

// Readers that allow deletion (as the launcher's own check does) never see a cut file: they keep
// the old one they opened, the name gives the new one.
TEST_F(DownloadOnWindows, ReplacesAFileAtomicallyUnderAReaderThatAllowsDeletion) {
  write_file(client_file("game.dat"), "old content");
  publish({{"game.dat", "new content"}});

  const HANDLE reader = ::CreateFileW(extended(client_file("game.dat")).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  char old[32] = {};
  DWORD count = 0;
  ::ReadFile(reader, old, sizeof old, &count, nullptr);
  ::CloseHandle(reader);
  const std::string now = read_file(client_file("game.dat"));
  EXPECT_TRUE(now == "new content" || now == "old content") << now;
  EXPECT_EQ(std::string(old, count), "old content");
  EXPECT_EQ(list_tree(install_dir), std::vector<std::string>{"game.dat"}) << "no temporary file";
}

}  // namespace
}  // namespace duskmire::test_support
