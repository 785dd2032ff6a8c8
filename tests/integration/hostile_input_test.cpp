// What a hostile or broken portal can put into a manifest key or what a player can type as a
// name: nothing outside the client folder is ever touched, and a name reaches the portal as the
// very bytes that were typed.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Stale = std::optional<std::vector<std::string>>;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Regular files below `folder`, relative to it.
std::vector<std::string> regular_files(const fs::path& folder) {
  std::vector<std::string> files;
  for (const auto& name : list_tree(folder)) {
    if (fs::is_regular_file(folder / name)) files.push_back(name);
  }
  return files;
}

// Where a naive join of a hostile key would have written, outside every test's folder (the file
// system's root, a share's name): nothing may be there. What a fault did write there is removed,
// or it would stay on the machine and fail every later run, whatever the code by then.
void expect_nothing_written_at(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return;
  ADD_FAILURE() << "written outside the client folder: " << path.string();
  fs::remove_all(path, error);
  if (error) ADD_FAILURE() << "and it cannot be removed: " << error.message();
}

class HostileInput : public ServiceTest {
 protected:
  void SetUp() override { write_file(victim, "precious"); }

  const fs::path victim = temp / "victim.txt";
};

TEST_F(HostileInput, ManifestKeysNeverReachOutsideTheClientFolder) {
  struct Row {
    const char* name;
    std::string key;
    // Inside the folder but impossible to store there: listed by every check, never written.
    bool listed_unwritable = false;
    // Where a naive join would write, when that is not below the temporary folder.
    const char* elsewhere = nullptr;
  };
  const Row rows[] = {
      {"climbs out", "../victim.txt"},
      {"climbs out after a name", "sub/../../victim.txt"},
      {"climbs out with a backslash", "..\\victim.txt"},
      {"drive with dot names", "C:..\\victim.txt"},
      {"NUL byte before a climb", std::string("inside.txt\0/../../victim.txt", 28)},
      {"drive, forward slash", "d:/victim.txt"},
      {"drive behind a dot name", ".\\C:..\\victim.txt"},
      {"drive after leading separators", "\\\\C:\\victim.txt"},
      {"leading separator, then dot-dot", "/../victim.txt"},
      {"climbs out after 4 KB of folders", repeat("a/", 1100) + repeat("../", 1101) + "victim.txt"},
      {"climbs out with backslashes after a name", "sub\\..\\..\\victim.txt"},
      {"names the folder itself", "sub/.."},
      {"a 4 KB name", std::string(4096, 'n'), true},
#ifdef _WIN32
      // Under "\\?\" names Windows takes paths of up to 32767 UTF-16 units.
      {"a path longer than the system takes", repeat(std::string(200, 'd') + "/", 165) + "x.dat", true},
#else
      {"a path longer than the system takes", repeat(std::string(200, 'd') + "/", 21) + "x.dat", true},
#endif
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(install_dir);
    RecordingContext row_context;
    app::App service(app::endpoints_for(portal.base()));
    service.startup(row_context);
    serve_manifest({{"url", portal.url("/files")},
                    {"files", {{"inside.txt", zlib_crc_text("fresh")}, {row.key, zlib_crc_text("anything")}}}});
    portal.set("/files/inside.txt", text_reply("fresh"));
    const std::size_t requests_before = portal.requests().size();

    std::vector<std::string> expected = {"inside.txt"};
    if (row.listed_unwritable) expected.insert(row.key < "inside.txt" ? expected.begin() : expected.end(), row.key);
    EXPECT_EQ(service.CheckForUpdates(install_dir), Stale(expected));
    EXPECT_TRUE(service.DownloadUpdates(install_dir));
    EXPECT_EQ(service.CheckForUpdates(install_dir),
              row.listed_unwritable ? Stale({row.key}) : Stale(std::nullopt));

    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(regular_files(temp.path()), (std::vector<std::string>{"client_files/inside.txt", "victim.txt"}));
    EXPECT_EQ(read_file(client_file("inside.txt")), "fresh");
    if (row.elsewhere != nullptr) expect_nothing_written_at(row.elsewhere);
    if (!row.listed_unwritable) {
      // The two checks, the download's two manifest reads and its one file.
      EXPECT_EQ(portal.requests().size() - requests_before, 5u);
    }
    // Nothing about the key that was passed over: only the download's own events.
    const std::size_t downloaded = row.listed_unwritable ? 2 : 1;
    const auto told = without_progress_within_files(row_context.events(), downloaded);
    EXPECT_EQ(told.size(), row.listed_unwritable ? 5u : 3u) << testing::PrintToString(told);
  }
}

// Separators at the start of a key are empty names: the file lands below the client folder, where
// a naive join would have written to the root or to a network share.
TEST_F(HostileInput, KeysWithLeadingSeparatorsLandInsideTheClientFolder) {
  struct Row {
    const char* name;
    std::string key;
    std::string inside;     // where the file lands, below the client folder
    const char* elsewhere;  // where a naive join would write, when that is not the victim
  };
#ifdef _WIN32
  // Windows's absolute paths begin with a drive, a form passed over whole (client_path_windows_test.cpp);
  // rooted on the current drive, the path still names the file outside.
  const std::string outside = "\\" + victim.relative_path().string();
#else
  const std::string outside = victim.string();
#endif
  const Row rows[] = {
      {"a leading slash", "/duskmire-root-file.txt", "duskmire-root-file.txt", "/duskmire-root-file.txt"},
      {"the absolute path of a file outside", outside, victim.relative_path().generic_string(), nullptr},
      {"UNC share, backslashes", "\\\\duskmire-unc-host\\x.txt", "duskmire-unc-host/x.txt", "/duskmire-unc-host"},
      {"UNC share, forward slashes", "//duskmire-unc-host/share/victim.txt", "duskmire-unc-host/share/victim.txt",
       "/duskmire-unc-host"},
      {"UNC share, mixed separators", "\\/duskmire-unc-host\\share\\victim.txt",
       "duskmire-unc-host/share/victim.txt", "/duskmire-unc-host"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(install_dir);
    RecordingContext row_context;
    app::App service(app::endpoints_for(portal.base()));
    service.startup(row_context);
    serve_manifest({{"url", portal.url("/files")}, {"files", {{row.key, zlib_crc_text("landed")}}}});
    std::string served = row.key;
    std::replace(served.begin(), served.end(), '\\', '/');
    portal.set("/files/" + served, text_reply("landed"));

    EXPECT_EQ(service.CheckForUpdates(install_dir), Stale({row.key}));
    EXPECT_TRUE(service.DownloadUpdates(install_dir));
    EXPECT_EQ(read_file(client_file(row.inside)), "landed");
    EXPECT_EQ(service.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_EQ(row_context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
    if (row.elsewhere != nullptr) expect_nothing_written_at(row.elsewhere);
    EXPECT_EQ(read_file(victim), "precious");
  }
}

TEST_F(HostileInput, AManifestThatIsNotUtf8IsUnreadableAndTouchesNothing) {
  struct Row {
    const char* name;
    std::string key;  // as written inside the JSON string
  };
  const Row rows[] = {
      {"a byte of a one-byte code page", "caf\xE9.txt"},
      {"an overlong dot-dot", "\xC0\xAE\xC0\xAE/victim.txt"},
      {"an escaped lone surrogate", "\\ud800/../../victim.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingContext row_context;
    app::App service(app::endpoints_for(portal.base()));
    service.startup(row_context);
    portal.set(kManifestPath, json_reply(R"({"url": ")" + portal.url("/files") + R"(", "files": {"inside.txt": ")" +
                                         zlib_crc_text("fresh") + R"(", ")" + row.key + R"(": "00000000"}})"));

    EXPECT_EQ(service.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_TRUE(service.DownloadUpdates(install_dir));
    EXPECT_EQ(row_context.events(), (std::vector<RecordedEvent>{{"updateError", "Invalid JSON from server."},
                                                                {"updateError", "Invalid JSON from server."},
                                                                {"updateProgress", 100}}));
    EXPECT_EQ(list_tree(temp.path()), std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(read_file(victim), "precious");
  }
  EXPECT_EQ(portal.requests_to("/files/inside.txt").size(), 0u);
}

// The query as a form decoder reads it: pairs split at "&" and "=", "+" a blank, "%XX" a byte.
std::vector<std::pair<std::string, std::string>> read_query(std::string_view query) {
  const auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    const std::size_t equals = pair.find('=');
    pairs.emplace_back(decode(pair.substr(0, equals)),
                       equals == std::string_view::npos ? "" : decode(pair.substr(equals + 1)));
  }
  return pairs;
}

TEST_F(HostileInput, CharacterNamesReachThePortalAsTyped) {
  portal.set(kGiftPath, json_reply(R"({"success": false, "message": "no"})"));
  const std::string names[] = {
      "Knight\r\nX-Injected: 1",
      "x&gift_id=9",
      "a#fragment?query",
      std::string("nul\0byte", 8),
      "caf\xE9 \xFF",
      "../../status.php",
      std::string(4096, 'k'),
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(json(name).dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 60));
    EXPECT_EQ(app.ClaimGift(name, "7"), R"({"success": false, "message": "no"})");
    const RecordedRequest request = portal.requests().back();
    EXPECT_EQ(request.path, kGiftPath);
    const std::string target = request.target;
    ASSERT_TRUE(target.starts_with(std::string(kGiftPath) + "?")) << target;
    EXPECT_EQ(read_query(std::string_view(target).substr(std::string_view(kGiftPath).size() + 1)),
              (std::vector<std::pair<std::string, std::string>>{{"gift_id", "7"}, {"name", name}}));
    EXPECT_EQ(request.header("X-Injected"), std::nullopt);
  }
}

}  // namespace
}  // namespace duskmire::test_support
