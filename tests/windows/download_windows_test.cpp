#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/idle_process.hpp"
#include "network_folder.hpp"
#include "support/service_test.hpp"
#include "update/file_hash.hpp"
#include "update/native_file_windows.hpp"
#include "update/temporaries.hpp"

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

bool is_read_only(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(extended(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

void make_read_only(const std::filesystem::path& path) {
  ASSERT_TRUE(::SetFileAttributesW(extended(path).c_str(), FILE_ATTRIBUTE_READONLY)) << ::GetLastError();
}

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

// The resumable temporary and record of a key's new file, as list_tree names them.
std::vector<std::string> resumable_of(const std::string& key, const std::string& content) {
  const auto names = update::resumable_names(key, update::expected_version(zlib_crc_text(content), {}, {}));
  return {names.part.generic_string(), names.record.generic_string()};
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// A running game holds its files open without FILE_SHARE_DELETE: no rename may replace them. The
// checked new file is kept, and once the game has let go the next download puts it in place
// without fetching it again.
TEST_F(DownloadOnWindows, KeepsTheNewFileOfATargetHeldOpenWithoutDeleteSharing_ForTheNextDownload) {
  write_file(client_file("game.dat"), "old content");
  publish({{"game.dat", "new content"}, {"other.dat", "other"}});

  const HANDLE held = ::CreateFileW(extended(client_file("game.dat")).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateError", "Failed to download 1 of 2 files. Please try again."}));
  EXPECT_EQ(portal.requests_to("/files/game.dat").size(), 1u) << "the file was fetched";
  EXPECT_EQ(read_file(client_file("game.dat")), "old content");
  EXPECT_EQ(read_file(client_file("other.dat")), "other") << "the other files go on";
  std::vector<std::string> expected = resumable_of("game.dat", "new content");
  expected.insert(expected.end(), {"game.dat", "other.dat"});
  EXPECT_EQ(list_tree(install_dir), sorted(expected)) << "the checked new file is kept";
  EXPECT_EQ(app.CheckForUpdates(install_dir), (std::vector<std::string>{"game.dat"}));
  ::CloseHandle(held);

  // Once the game has let go, the next download puts it in place without asking for it again.
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("game.dat")), "new content");
  EXPECT_EQ(portal.requests_to("/files/game.dat").size(), 1u) << "not fetched again";
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"game.dat", "other.dat"}));
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

// A held target is tried once, and again only after the other files: the files after it are
// fetched at once, and when the game lets go meanwhile (here: as the last file is asked for), the
// same download puts it in place.
TEST_F(DownloadOnWindows, AHeldTargetHoldsUpNoOtherFile_AndGoesInOnceFree) {
  write_file(client_file("a.dat"), "old content");
  publish({{"a.dat", "new content"}, {"b.dat", "second"}});
  const HANDLE held = ::CreateFileW(extended(client_file("a.dat")).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::atomic<bool> closed{false};
  portal.set("/files/c.dat", [&](const RecordedRequest&) {
    if (!closed.exchange(true)) ::CloseHandle(held);
    return text_reply("third");
  });
  serve_manifest({{"url", portal.url("/files")},
                  {"files",
                   {{"a.dat", zlib_crc_text("new content")}, {"b.dat", zlib_crc_text("second")},
                    {"c.dat", zlib_crc_text("third")}}}});

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  if (!closed) ::CloseHandle(held);
  EXPECT_TRUE(closed) << "the last file was asked for while the first was still held";
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_EQ(read_file(client_file("a.dat")), "new content");
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"a.dat", "b.dat", "c.dat"}));
}

// A virus scanner that holds the fresh new file without delete sharing: its rename is tried again
// after the other files, without fetching it again; here the scanner lets go as the other file is
// asked for.
TEST_F(DownloadOnWindows, ANewFileAScannerHoldsIsPutInPlaceOnceItLetsGo_WithoutAnotherFetch) {
  write_file(client_file("game.exe"), "old content");
  publish({{"game.exe", "new content"}});
  // A first download meets the game running: the checked new file is kept.
  HANDLE game = ::CreateFileW(extended(client_file("game.exe")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(game, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  ::CloseHandle(game);
  const std::string part = resumable_of("game.exe", "new content")[0];
  ASSERT_TRUE(std::filesystem::exists(client_file(part))) << testing::PrintToString(list_tree(install_dir));

  // The scanner holds it as the next download begins, and lets go once the other file is asked for.
  const HANDLE scanner = ::CreateFileW(extended(client_file(part)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
  std::atomic<bool> released{false};
  portal.set("/files/other.dat", [&](const RecordedRequest&) {
    if (!released.exchange(true)) ::CloseHandle(scanner);
    return text_reply("other");
  });
  serve_manifest({{"url", portal.url("/files")},
                  {"files", {{"game.exe", zlib_crc_text("new content")}, {"other.dat", zlib_crc_text("other")}}}});
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  if (!released) ::CloseHandle(scanner);
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_EQ(read_file(client_file("game.exe")), "new content");
  EXPECT_EQ(portal.requests_to("/files/game.exe").size(), 1u) << "fetched once, by the first download";
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"game.exe", "other.dat"}));
}

// Readers that allow deletion (the launcher's own check, antivirus and sync clients) never see a
// cut file: they keep the old file they opened. Where the system renames with POSIX semantics
// (Windows 10 1809 and later, on NTFS) the new file takes the name under them. Wine 8 has no
// FileRenameInfoEx, so the launcher falls back to MoveFileExW there, which, as on real Windows
// without POSIX semantics (older systems, FAT volumes), refuses while any handle is open: after the
// retries the old file stays, its checked new file is kept for the next download, and the next
// check lists the file again.
TEST_F(DownloadOnWindows, ReplacesAFileUnderAReaderThatAllowsDeletionWhereTheSystemRenamesWithPosixSemantics) {
  write_file(client_file("game.dat"), "old content");
  publish({{"game.dat", "new content"}});
  const bool posix_rename = !under_wine();

  const HANDLE reader = ::CreateFileW(extended(client_file("game.dat")).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  char old[32] = {};
  DWORD count = 0;
  ::ReadFile(reader, old, sizeof old, &count, nullptr);
  ::CloseHandle(reader);
  EXPECT_EQ(std::string(old, count), "old content");
  if (posix_rename) {
    EXPECT_EQ(list_tree(install_dir), std::vector<std::string>{"game.dat"}) << "no temporary file";
    EXPECT_EQ(read_file(client_file("game.dat")), "new content");
    EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  } else {
    std::vector<std::string> expected = resumable_of("game.dat", "new content");
    expected.push_back("game.dat");
    EXPECT_EQ(list_tree(install_dir), sorted(expected)) << "the checked new file is kept";
    EXPECT_EQ(read_file(client_file("game.dat")), "old content");
    EXPECT_EQ(app.CheckForUpdates(install_dir), std::vector<std::string>{"game.dat"});
  }
}

// A target that another program holds for a moment (an antivirus scanning a fresh .exe) is tried
// again until it is free, within about a second.
TEST(ReplaceFileOnWindows, TriesATargetThatIsBusyForAMomentAgain) {
  const TempDir temp;
  write_file(temp / "game.dat", "old content");
  write_file(temp / "new.part", "new content");
  HANDLE held = ::CreateFileW(extended(temp / "game.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  int busy = 0;
  const std::error_code error = update::native::replace_file(temp / "new.part", temp / "game.dat", [&] {
    if (++busy == 1) ::CloseHandle(held);  // the scan ends after the first try
  });
  if (busy == 0) ::CloseHandle(held);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(busy, 1) << "the first try met the held file, the second replaced it";
  EXPECT_EQ(read_file(temp / "game.dat"), "new content");
  EXPECT_EQ(list_tree(temp.path()), std::vector<std::string>{"game.dat"});
}

// A read-only client file (copied from a disc, marked by a tool) is replaced like any other, and
// neither a failed try nor a crash leaves a temporary file that Windows will not delete.
TEST_F(DownloadOnWindows, ReplacesReadOnlyFilesAndRemovesReadOnlyLeftovers) {
  write_file(client_file("game.dat"), "old content");
  make_read_only(client_file("game.dat"));
  test_support::IdleProcess ended_process;
  ended_process.end();
  const std::string leftover = ".duskmire-" + std::to_string(ended_process.number()) + "-1.part";
  write_file(client_file(leftover), "left by a crash");
  make_read_only(client_file(leftover));
  publish({{"game.dat", "new content"}});

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("game.dat")), "new content");
  EXPECT_EQ(list_tree(install_dir), std::vector<std::string>{"game.dat"}) << "no temporary file, old or new";
  EXPECT_FALSE(is_read_only(client_file("game.dat"))) << "the next update must not meet it read-only";
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);

  // Held by the game: the new file cannot go in, and is kept for the next download.
  make_read_only(client_file("game.dat"));
  publish({{"game.dat", "newer content"}});
  const HANDLE held = ::CreateFileW(extended(client_file("game.dat")).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  ::CloseHandle(held);
  EXPECT_EQ(read_file(client_file("game.dat")), "new content");
  EXPECT_TRUE(is_read_only(client_file("game.dat"))) << "a file that was not replaced keeps its attributes";
  std::vector<std::string> expected = resumable_of("game.dat", "newer content");
  expected.push_back("game.dat");
  EXPECT_EQ(list_tree(install_dir), sorted(expected));

  // A manifest that asks for yet another version makes the kept one useless: it goes, read-only
  // or not.
  for (const auto& name : resumable_of("game.dat", "newer content")) make_read_only(client_file(name));
  publish({{"game.dat", "newest content"}});
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("game.dat")), "newest content");
  EXPECT_EQ(list_tree(install_dir), std::vector<std::string>{"game.dat"}) << "no temporary file, old or new";
}

// Keys Windows cannot hold as names are passed over like keys that leave the folder: nothing is
// fetched or written for them, and they are never listed, so the download does not fail on them
// for ever.
TEST_F(DownloadOnWindows, PassesOverKeysWindowsCannotHold) {
  const std::string keys[] = {
      "a<b.txt", "a>b.txt", "say\"hi\".txt", "a|b.txt", "what?.txt", "star*.txt", "tab\there.txt",
      std::string("bell\x07.txt"), "dir\x1f/x.txt", "trailing.", "trailing ", "dir./x.txt", "dir /x.txt", "...",
      "CON", "con", "nul.txt", "Aux.tar.gz", "PRN", "COM1", "com9.dll", "LPT1", "lpt5.log", "data/NUL",
      "data/nul .txt", "CONIN$", "conout$.log", "COM\xC2\xB9", "lpt\xC2\xB3.txt", "data/a.txt:stream",
      "\xC3\xA9:/x.txt",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::filesystem::remove_all(folder());
    publish({{"inside.txt", "fresh"}, {key, "anything"}});
    const std::size_t requests_before = portal.requests().size();

    EXPECT_EQ(app.CheckForUpdates(install_dir), std::vector<std::string>{"inside.txt"});
    EXPECT_TRUE(app.DownloadUpdates(install_dir));
    EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_EQ(list_tree(install_dir), std::vector<std::string>{"inside.txt"}) << "nothing written for the key";
    // The three manifest reads of the checks, the download's own and its one file.
    EXPECT_EQ(portal.requests().size() - requests_before, 5u);
  }
}

// NTFS ignores letter case: two keys that differ only in case (or in how they spell the same
// path) name one file. The first in the check's walk counts; the walk goes in the byte order of
// the keys, so capital letters come first. The other is passed over: fetched neither in place of
// the first nor after it, and never listed.
TEST_F(DownloadOnWindows, CountsKeysThatNameOneFileOnce) {
  publish({{"Data/Map.bin", "first"},
           {"data/map.bin", "second"},
           {"DATA/MAP.BIN", "third"},
           {"\xC3\x84rger.txt", "upper"},   // Ärger
           {"\xC3\xA4rger.txt", "lower"},   // ärger
           {"maps/./a.dat", "dot"},
           {"Maps/A.dat", "plain"}});

  EXPECT_EQ(app.CheckForUpdates(install_dir),
            (std::vector<std::string>{"DATA/MAP.BIN", "Maps/A.dat", "\xC3\x84rger.txt"}));
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("data/map.bin")), "third");
  EXPECT_EQ(read_file(client_file("maps/a.dat")), "plain");
  EXPECT_EQ(read_file(client_file("\xC3\xA4rger.txt")), "upper");
  EXPECT_TRUE(portal.requests_to("/files/data/map.bin").empty());
  EXPECT_TRUE(portal.requests_to("/files/Data/Map.bin").empty());
  EXPECT_TRUE(portal.requests_to("/files/\xC3\xA4rger.txt").empty());
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt) << "the files the others name are not listed";
}

// A launcher started from a network folder (\\server\share\...): its client folder, and every
// name in it, lies on the share, also names longer than MAX_PATH.
TEST_F(DownloadOnWindows, WorksInANetworkFolder) {
  if (!NetworkFolder::available()) GTEST_SKIP() << "needs Wine's mapping of network folders (a real share on Windows)";
  const NetworkFolder share;
  write_file(share.local() / "client_files" / "old.dat", "old");
  const std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e');
  publish({{"old.dat", "new"}, {"maps/a.dat", "map"}, {deep + "/x.dat", "long"}});

  EXPECT_EQ(app.CheckForUpdates("client_files"), (std::vector<std::string>{deep + "/x.dat", "maps/a.dat", "old.dat"}));
  EXPECT_TRUE(app.DownloadUpdates("client_files"));
  EXPECT_EQ(app.CheckForUpdates("client_files"), std::nullopt);
  const std::filesystem::path client = share.local() / "client_files";
  EXPECT_EQ(read_file(client / "old.dat"), "new");
  EXPECT_EQ(read_file(client / "maps" / "a.dat"), "map");
  EXPECT_EQ(read_long(client / std::string(120, 'd') / std::string(120, 'e') / "x.dat"), "long");
  EXPECT_EQ(list_tree(share.local()),
            (std::vector<std::string>{"client_files", "client_files/" + std::string(120, 'd'), "client_files/" + deep,
                                      "client_files/" + deep + "/x.dat", "client_files/maps",
                                      "client_files/maps/a.dat", "client_files/old.dat"}))
      << "nothing made outside the client folder";
}

}  // namespace
}  // namespace duskmire::test_support
