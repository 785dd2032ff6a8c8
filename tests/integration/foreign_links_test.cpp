// Links inside the client folder, as the service meets them: the player's own (a large folder
// moved to another disk) are followed by the check, the download, the cleanup of leftovers and the
// manifest tool; one that another user planted there leads none of them out of the folder.
//
// What a fault would write through a planted link lands in `elsewhere`, inside the test's own
// temporary folder, which goes with the test.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/launcher_log.hpp"
#include "support/idle_process.hpp"
#include "support/links.hpp"
#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Events = std::vector<RecordedEvent>;
using Stale = std::optional<std::vector<std::string>>;

// Every regular file below `folder` with its content.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& name : list_tree(folder)) {
    if (fs::is_regular_file(fs::symlink_status(folder / name))) files[name] = read_file(folder / name);
  }
  return files;
}

class ForeignLinks : public ServiceTest {
 protected:
  void SetUp() override {
    log::use_file(temp / "launcher.log");
    write_file(elsewhere / "items.dat", "the player's own file, out of the client folder");
    fs::create_directories(other_disk);
    fs::create_directories(client_file("data"));
  }
  void TearDown() override { log::use_file(log::default_place()); }

  void publish(const std::map<std::string, std::string>& files) {
    json listed = json::object();
    for (const auto& [key, content] : files) {
      listed[key] = zlib_crc_text(content);
      portal.set("/files/" + key, text_reply(content));
    }
    serve_manifest({{"url", portal.url("/files")}, {"files", listed}});
  }
  [[nodiscard]] std::size_t requests_through_the_link() const {
    std::size_t count = 0;
    for (const auto& request : portal.requests()) count += request.path.starts_with("/files/data/things/") ? 1 : 0;
    return count;
  }

  const fs::path elsewhere = temp / "elsewhere";
  const fs::path other_disk = temp / "other-disk";
};

TEST_F(ForeignLinks, ADownloadWritesNothingThroughOneAndCountsItsFilesFailed) {
  if (const auto reason = foreign_links_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_EQ(make_link(elsewhere, client_file("data/things"), LinkOwner::other), "");
  publish({{"data/things/items.dat", "new items"}, {"data/things/1098/items.dat", "new"}, {"other.dat", "other"}});
  const auto before = contents(elsewhere);

  EXPECT_EQ(app.CheckForUpdates(install_dir),
            Stale({"data/things/1098/items.dat", "data/things/items.dat", "other.dat"}));
  EXPECT_TRUE(app.DownloadUpdates(install_dir));

  EXPECT_EQ(context.events().back(),
            (RecordedEvent{"updateError", "Failed to download 2 of 3 files. Please try again."}));
  EXPECT_EQ(contents(elsewhere), before) << "nothing written, made or left through the link";
  EXPECT_EQ(list_tree(elsewhere), std::vector<std::string>{"items.dat"});
  EXPECT_EQ(read_file(client_file("other.dat")), "other") << "the other files go on";
  EXPECT_EQ(requests_through_the_link(), 0u) << "nowhere to put them, so not fetched";
  const std::string logged = read_file(temp / "launcher.log");
  for (const char* key : {"data/things/items.dat", "data/things/1098/items.dat"}) {
    EXPECT_NE(logged.find(std::string("refused ") + key + ": data/things is a link that user " +
                          std::to_string(kOtherUser) + " made"),
              std::string::npos)
        << key << " in\n" << logged;
  }
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"data/things/1098/items.dat", "data/things/items.dat"}));
}

// A file behind the link that is just what the manifest wants is not read: it counts as missing,
// and the player learns why from the log and from the download that cannot fetch it.
TEST_F(ForeignLinks, ACheckHashesNothingThroughOne) {
  if (const auto reason = foreign_links_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  ASSERT_EQ(make_link(elsewhere, client_file("data/things"), LinkOwner::other), "");
  write_file(client_file("kept.dat"), "kept");
  publish({{"data/things/items.dat", read_file(elsewhere / "items.dat")}, {"kept.dat", "kept"}});

  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"data/things/items.dat"}));
  EXPECT_EQ(context.events(), Events{}) << "a refused file is listed like a missing one";
  EXPECT_NE(read_file(temp / "launcher.log").find("refused data/things/items.dat"), std::string::npos);

  // The player's own link to the same folder is followed.
  fs::remove(client_file("data/things"));
  ASSERT_EQ(make_link(elsewhere, client_file("data/things"), LinkOwner::self), "");
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

TEST_F(ForeignLinks, APlayersOwnLinkIsFollowedByTheDownloadAndTheCheck) {
  ASSERT_EQ(make_link(other_disk, client_file("data/things"), LinkOwner::self), "");
  write_file(other_disk / "items.dat", "old items");
  publish({{"data/things/items.dat", "new items"}, {"data/things/1098/items.dat", "new"}});

  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"data/things/1098/items.dat", "data/things/items.dat"}));
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_EQ(contents(other_disk), (std::map<std::string, std::string>{{"1098/items.dat", "new"},
                                                                      {"items.dat", "new items"}}));
  EXPECT_TRUE(fs::is_symlink(client_file("data/things"))) << "the link stays the player's way to the folder";
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

TEST_F(ForeignLinks, TheCleanupOfLeftoversEntersThePlayersLinksButNotAnotherUsers) {
  IdleProcess ended_process;
  ended_process.end();
  const std::string leftover = ".duskmire-" + std::to_string(ended_process.number()) + "-1.part";
  ASSERT_EQ(make_link(other_disk, client_file("data/moved"), LinkOwner::self), "");
  write_file(other_disk / leftover, "left by a crash");
  const bool foreign = foreign_links_unavailable().empty();
  if (foreign) {
    ASSERT_EQ(make_link(elsewhere, client_file("data/things"), LinkOwner::other), "");
    write_file(elsewhere / leftover, "named like a leftover, but not the launcher's to remove");
  }
  publish({{"new.dat", "new"}});

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(list_tree(other_disk), std::vector<std::string>{}) << "the leftover behind the player's link went";
  if (!foreign) GTEST_SKIP() << foreign_links_unavailable();
  EXPECT_EQ(read_file(elsewhere / leftover), "named like a leftover, but not the launcher's to remove");
}

TEST_F(ForeignLinks, TheManifestToolListsThroughThePlayersLinksButNotAnotherUsers) {
  const fs::path published = temp / "published";
  write_file(published / "a.dat", "a");
  write_file(other_disk / "b.dat", "b");
  ASSERT_EQ(make_link(other_disk, published / "moved", LinkOwner::self), "");
  const bool foreign = foreign_links_unavailable().empty();
  if (foreign) ASSERT_EQ(make_link(elsewhere, published / "planted", LinkOwner::other), "");

  const std::string command =
      std::string(DUSKMIRE_MANIFEST_TOOL) + " '" + published.string() + "' --url http://d/f 2>&1";
  const std::unique_ptr<FILE, int (*)(FILE*)> tool(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(tool, nullptr);
  std::string output;
  char piece[4096];
  while (const std::size_t count = std::fread(piece, 1, sizeof piece, tool.get())) output.append(piece, count);
  const json manifest = json::parse(output, nullptr, false);
  ASSERT_TRUE(manifest.is_object()) << output;
  EXPECT_EQ(manifest["files"], (json{{"a.dat", zlib_crc_text("a")}, {"moved/b.dat", zlib_crc_text("b")}}));
  if (!foreign) GTEST_SKIP() << foreign_links_unavailable();
}

}  // namespace
}  // namespace duskmire::test_support
