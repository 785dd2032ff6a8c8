// The client folder's rule on links, on the real file system: the player's own links are followed
// wherever they lead, a link that another user made stops every operation that meets it, and
// nothing is created, written or removed through one.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "log/launcher_log.hpp"
#include "support/files.hpp"
#include "support/links.hpp"
#include "update/native_file.hpp"

namespace duskmire::update::native {
namespace {

namespace fs = std::filesystem;
using test_support::LinkOwner;
using test_support::list_tree;
using test_support::make_link;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::string read_all(InputFile file) {
  std::string content;
  unsigned char piece[256];
  std::error_code error;
  while (const std::size_t count = file.read(piece, error)) content.append(reinterpret_cast<char*>(piece), count);
  return content;
}

std::vector<std::string> walked(const ClientFolder& folder) {
  std::vector<std::string> files;
  EXPECT_FALSE(folder.walk_files(false, [&](const fs::path& relative, std::string_view) {
    files.push_back(relative.generic_string());
  }));
  std::sort(files.begin(), files.end());
  return files;
}

class ClientFolderLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    log::use_file(temp / "launcher.log");
    fs::create_directories(elsewhere);
    fs::create_directories(mine);
    write_file(elsewhere / "items.dat", "precious");
  }
  void TearDown() override { log::use_file(log::default_place()); }

 public:
  // A new file at `relative` made and put in place the way a download does it.
  std::error_code write_through(const ClientFolder& folder, const fs::path& relative, std::string_view content) {
    std::error_code error;
    OutputFile file = folder.create_new(relative.parent_path() / ".new.part", error);
    if (error) return error;
    file.write_all({reinterpret_cast<const unsigned char*>(content.data()), content.size()});
    file.close();
    return folder.replace_file(relative.parent_path() / ".new.part", relative);
  }

  TempDir temp;
  const fs::path client = temp / "client_files";
  const fs::path elsewhere = temp / "elsewhere";  // another user's way into the player's files
  const fs::path mine = temp / "other-disk";       // where the player moved a folder to
};

TEST_F(ClientFolderLinks, FollowsThePlayersOwnLinksWhereverTheyLead) {
  fs::create_directories(client);
  ASSERT_EQ(make_link(elsewhere, client / "data", LinkOwner::self), "");
  ASSERT_EQ(make_link("data/items.dat", client / "items.dat", LinkOwner::self), "");  // relative, to a file
  std::error_code error;
  const ClientFolder folder = ClientFolder::open(client, error);
  ASSERT_FALSE(error) << error.message();

  EXPECT_EQ(read_all(folder.open_file("data/items.dat", error)), "precious") << error.message();
  EXPECT_EQ(read_all(folder.open_file("items.dat", error)), "precious") << error.message();
  EXPECT_FALSE(folder.make_folders("data/maps/deep"));
  EXPECT_FALSE(write_through(folder, "data/maps/deep/new.dat", "new"));
  EXPECT_EQ(read_file(elsewhere / "maps/deep/new.dat"), "new");
  EXPECT_FALSE(write_through(folder, "data/items.dat", "newer"));
  EXPECT_EQ(read_file(elsewhere / "items.dat"), "newer");
  EXPECT_EQ(walked(folder), (std::vector<std::string>{"data/items.dat", "data/maps/deep/new.dat"}))
      << "a link to a file is not listed";
  EXPECT_FALSE(folder.remove_file("data/maps/deep/new.dat"));
  EXPECT_FALSE(fs::exists(elsewhere / "maps/deep/new.dat"));

  // The client folder itself may be the player's link too.
  ASSERT_EQ(make_link(client, temp / "linked_client", LinkOwner::self), "");
  const ClientFolder linked = ClientFolder::open(temp / "linked_client", error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(read_all(linked.open_file("data/items.dat", error)), "newer");
}

TEST_F(ClientFolderLinks, StopsEveryOperationAtALinkAnotherUserMade) {
  if (const auto reason = test_support::foreign_links_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  struct Row {
    const char* name;
    const char* way;   // the folder, inside the client folder, that leads into `elsewhere`
    const char* link;  // the foreign link the log names
    void (*plant)(const ClientFolderLinks&);
  };
  const Row rows[] = {
      {"a folder of the path", "data", "data",
       [](const ClientFolderLinks& t) {
         fs::create_directories(t.client);
         ASSERT_EQ(make_link(t.elsewhere, t.client / "data", LinkOwner::other), "");
       }},
      {"inside a folder the player linked", "data/things", "things",
       [](const ClientFolderLinks& t) {
         fs::create_directories(t.client);
         ASSERT_EQ(make_link(t.mine, t.client / "data", LinkOwner::self), "");
         ASSERT_EQ(make_link(t.elsewhere, t.mine / "things", LinkOwner::other), "");
       }},
      {"on the way of the player's own relative link", "data", "sub",
       [](const ClientFolderLinks& t) {
         fs::create_directories(t.client);
         ASSERT_EQ(make_link("sub", t.client / "data", LinkOwner::self), "");
         ASSERT_EQ(make_link(t.elsewhere, t.client / "sub", LinkOwner::other), "");
       }},
      {"one that stays inside the client folder", "data", "data",
       [](const ClientFolderLinks& t) {
         fs::create_directories(t.client / "real");
         ASSERT_EQ(make_link("real", t.client / "data", LinkOwner::other), "");
       }},
      {"the client folder itself", ".", "client_files",
       [](const ClientFolderLinks& t) { ASSERT_EQ(make_link(t.elsewhere, t.client, LinkOwner::other), ""); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(client);
    fs::remove_all(mine / "things");
    fs::remove(temp / "launcher.log");
    row.plant(*this);
    const fs::path way = fs::path(row.way) == "." ? fs::path() : fs::path(row.way);
    const auto foreign = make_error_code(FolderError::foreign_link);

    std::error_code error;
    const ClientFolder folder = ClientFolder::open(client, error);
    if (way.empty()) {
      EXPECT_EQ(error, foreign);
    }
    EXPECT_FALSE(folder.open_file(way / "items.dat", error).is_open());
    EXPECT_EQ(error, foreign) << "nothing is hashed through it";
    EXPECT_FALSE(folder.create_new(way / "new.part", error).is_open());
    EXPECT_EQ(error, foreign);
    EXPECT_EQ(folder.make_folders(way / "maps"), foreign);
    EXPECT_EQ(folder.remove_file(way / "items.dat"), foreign);
    if (!way.empty()) {
      ASSERT_FALSE(write_through(folder, "fresh.dat", "fresh"));
      EXPECT_EQ(folder.replace_file("fresh.dat", way / "items.dat"), foreign);
      EXPECT_EQ(read_file(client / "fresh.dat"), "fresh") << "the new file stays where it was made";
      EXPECT_EQ(walked(folder), (std::vector<std::string>{"fresh.dat"})) << "the walk does not enter it";
    }

    EXPECT_EQ(list_tree(elsewhere), std::vector<std::string>{"items.dat"}) << "nothing made there";
    EXPECT_EQ(read_file(elsewhere / "items.dat"), "precious");
    const std::string logged = read_file(temp / "launcher.log");
    const std::string asked = way.empty() ? "the folder itself" : (way / "items.dat").generic_string();
    EXPECT_NE(logged.find("refused " + asked + ": "), std::string::npos) << logged;
    EXPECT_NE(logged.find(std::string(row.link) + " is a link that user " + std::to_string(test_support::kOtherUser)),
              std::string::npos)
        << logged;
  }
}

// At the last name a link is a name: reading or replacing it goes through it, so another user's
// is refused; creating there finds the name taken, and removing removes the link itself.
TEST_F(ClientFolderLinks, TakesAForeignLinkAtTheLastNameForNothingButAName) {
  if (const auto reason = test_support::foreign_links_unavailable(); !reason.empty()) GTEST_SKIP() << reason;
  fs::create_directories(client);
  ASSERT_EQ(make_link(elsewhere / "items.dat", client / "items.dat", LinkOwner::other), "");
  std::error_code error;
  const ClientFolder folder = ClientFolder::open(client, error);
  ASSERT_FALSE(error) << error.message();

  EXPECT_FALSE(folder.open_file("items.dat", error).is_open());
  EXPECT_EQ(error, FolderError::foreign_link);
  ASSERT_FALSE(write_through(folder, "fresh.dat", "fresh"));
  EXPECT_EQ(folder.replace_file("fresh.dat", "items.dat"), FolderError::foreign_link);
  EXPECT_FALSE(folder.create_new("items.dat", error).is_open());
  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_EQ(walked(folder), std::vector<std::string>{"fresh.dat"});
  EXPECT_EQ(read_file(elsewhere / "items.dat"), "precious");
  EXPECT_FALSE(folder.remove_file("items.dat"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(client / "items.dat")));
  EXPECT_EQ(read_file(elsewhere / "items.dat"), "precious");
}

// A download's temporary is its own file: a link at its name, even the player's, is claimed and
// written through by nothing.
TEST_F(ClientFolderLinks, ClaimsNoTemporaryThroughALinkAtItsName) {
  fs::create_directories(client);
  ASSERT_EQ(make_link(elsewhere / "items.dat", client / ".duskmire-resume-a.part", LinkOwner::self), "");
  std::error_code error;
  const ClientFolder folder = ClientFolder::open(client, error);
  ASSERT_FALSE(error) << error.message();
  for (const bool create : {false, true}) {
    EXPECT_FALSE(folder.claim(".duskmire-resume-a.part", create, error).held());
    EXPECT_TRUE(error);
  }
  EXPECT_EQ(read_file(elsewhere / "items.dat"), "precious");
}

TEST_F(ClientFolderLinks, WalksEachFolderOnceThroughThePlayersLinksAndNoneThroughAnotherUsers) {
  fs::create_directories(client);
  write_file(client / "top.dat", "top");
  write_file(mine / "moved.dat", "moved");
  ASSERT_EQ(make_link(mine, client / "moved", LinkOwner::self), "");
  ASSERT_EQ(make_link("../client_files", mine / "back", LinkOwner::self), "");  // a loop
  ASSERT_EQ(make_link("nowhere", client / "dangling", LinkOwner::self), "");
  if (test_support::foreign_links_unavailable().empty()) {
    ASSERT_EQ(make_link(elsewhere, client / "foreign", LinkOwner::other), "");
  }
  std::error_code error;
  const ClientFolder folder = ClientFolder::open(client, error);
  ASSERT_FALSE(error) << error.message();

  EXPECT_EQ(walked(folder), (std::vector<std::string>{"moved/moved.dat", "top.dat"}));
}

}  // namespace
}  // namespace duskmire::update::native
