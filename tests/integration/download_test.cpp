/*
 * Runs DownloadUpdates against a local portal and judges it by the events told to the page, the
 * tree under install_dir and the requests the portal received. A test puts old files in place, has
 * the manifest list keys with their CRCs, sets replies for the keys to be served, and only then
 * starts the download. Listing and serving are separate steps, so a listed key with no reply plays
 * a missing file. DownloadUpdates is expected to return true even when files fail or the work is
 * abandoned, so failure has to be read from the events, the files and CheckForUpdates.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/idle_process.hpp"
#include "support/service_test.hpp"
#include "support/waiting.hpp"
#include "update/temporaries.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;
using Events = std::vector<RecordedEvent>;

RecordedEvent text(std::string value) { return {"updateText", std::move(value)}; }
// Takes json and not double so that a test can expect the integer 100 as well as the floating
// 100.0.
RecordedEvent progress(json value) { return {"updateProgress", std::move(value)}; }

// publish only writes the manifest; each body still needs its own portal.set. An empty url selects
// the portal's /files, so a test that wants a truly empty base has to call serve_manifest itself.
class DownloadUpdates : public ServiceTest {
 protected:
  // Serves `files` (key → content) under /files and lists them in the manifest.
  void publish(const std::vector<std::pair<std::string, std::string>>& files, std::string url = {}) {
    // Starts as an object so that an empty list of files is written as {} and not null. Its keys
    // are kept sorted, whatever order the caller gives them in.
    json listed = json::object();
    for (const auto& [key, content] : files) listed[key] = zlib_crc_text(content);
    serve_manifest({{"url", url.empty() ? portal.url("/files") : url}, {"files", listed}});
  }
};

TEST_F(DownloadUpdates, ReportsEachFileAndTheShareDone) {
  write_file(client_file("b.dat"), "old b");
  publish({{"a.dat", "first"}, {"b.dat", "second"}, {"c.dat", "third"}});
  portal.set("/files/a.dat", text_reply("first"));
  portal.set("/files/b.dat", text_reply("second"));
  portal.set("/files/c.dat", text_reply("third"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));

  // At each file's end; within a file the bar moves as its bytes and the clock allow.
  const Events events = without_progress_within_files(context.events(), 3);
  // The share is the files ended over all files, divided before it is multiplied: 1.0 / 3 * 100
  // gives 33.33333333333333, while 100.0 / 3 would give 33.333333333333336 and fail the
  // comparison.
  EXPECT_EQ(events, (Events{text("Downloading a.dat..."), progress(33.33333333333333),
                            text("Downloading b.dat..."), progress(66.66666666666666),
                            text("Downloading c.dat..."), progress(100.0), text("Game is Ready!")}));
  // Fatal on a mismatch, because the indexes below would otherwise read past the end.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[1].value.dump(), "33.33333333333333");
  EXPECT_EQ(events[3].value.dump(), "66.66666666666666");
  EXPECT_EQ(events[5].value.get<double>(), 100.0);

  EXPECT_EQ(read_file(client_file("a.dat")), "first");
  EXPECT_EQ(read_file(client_file("b.dat")), "second");
  EXPECT_EQ(read_file(client_file("c.dat")), "third");
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"a.dat", "b.dat", "c.dat"}));
  // A new file gets the usual creation bits: with a mask of 022, 0666 becomes 0644. A file left
  // with the 0600 that temporaries often have would fail here.
  if (const auto bits = permission_bits(client_file("a.dat"))) {
    EXPECT_EQ(*bits, 0666 & ~creation_mask());  // Windows has no permission bits
  }
  // Checks the installed files against the same manifest again; nullopt means that nothing is
  // stale.
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

TEST_F(DownloadUpdates, SendsOnlyAWholeHundredWhenNothingIsStale) {
  write_file(client_file("a.dat"), "current");
  publish({{"a.dat", "current"}});

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  const Events events = context.events();
  EXPECT_EQ(events, Events{progress(100)});
  ASSERT_EQ(events.size(), 1u);
  // The comparison above cannot tell 100 from 100.0, since json compares numbers by value. The
  // written form can: a floating value would come out as "100.0".
  EXPECT_EQ(events[0].value.dump(), "100");
}

TEST_F(DownloadUpdates, ReportsAFailedCheckAndCallsTheClientReady) {
  // The body is not JSON, so the check itself fails and no file is ever named: the page gets the
  // error and then a full bar.
  portal.set(kManifestPath, text_reply("upstream timeout", 504));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(context.events(), (Events{{"updateError", "Invalid JSON from server."}, progress(100)}));
}

TEST_F(DownloadUpdates, FormsFileAddressesFromTheBaseAndTheKey) {
  // 254 bytes, where file systems commonly allow 255. A temporary named by adding ".part" to this
  // name would need 259 and could not be created.
  const std::string longest_name = std::string(250, 'L') + ".dat";  // near the longest a name may be
  const std::vector<std::pair<std::string, std::string>> files = {
      {longest_name, "long"},
      {"maps\\world.otbm", "world"},
      {"mapas/\xC3\x8Dgneo.otbm", "igneo"},
      {"sounds/Rain Fall.ogg", "rain"},
  };
  // The replies below are set under a single slash, so the three that end this base must come down
  // to one before the key is joined on.
  publish(files, portal.url("/files///"));
  portal.set("/files/" + longest_name, text_reply("long"));
  portal.set("/files/maps/world.otbm", text_reply("world"));
  portal.set("/files/mapas/\xC3\x8Dgneo.otbm", text_reply("igneo"));
  portal.set("/files/sounds/Rain Fall.ogg", text_reply("rain"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));

  // Only the texts are compared, as the progress values within a file depend on the clock.
  std::vector<RecordedEvent> texts;
  for (const auto& event : context.events()) {
    if (event.name == "updateText") texts.push_back(event);
  }
  // Files go in byte order of their keys, not in the order listed above: 'L' sorts before 'm', and
  // "mapas" before "maps" because 'a' sorts before 's'. The text shows the key as the manifest has
  // it, backslash included.
  EXPECT_EQ(texts, (Events{text("Downloading " + longest_name + "..."),
                           text("Downloading mapas/\xC3\x8Dgneo.otbm..."),
                           text("Downloading maps\\world.otbm..."),
                           text("Downloading sounds/Rain Fall.ogg..."), text("Game is Ready!")}));
  EXPECT_EQ(read_file(client_file(longest_name)), "long");
  EXPECT_EQ(read_file(client_file("maps/world.otbm")), "world");
  EXPECT_EQ(read_file(client_file("mapas/\xC3\x8Dgneo.otbm")), "igneo");
  EXPECT_EQ(read_file(client_file("sounds/Rain Fall.ogg")), "rain");
  // The folder was made by the download. With a mask of 022 it gets 0755, with 077 it gets 0700,
  // and a mask of 002 still gives no more than 0755.
  if (const auto bits = permission_bits(client_file("maps"))) {
    EXPECT_EQ(*bits, 0755 & ~creation_mask());  // Windows has no permission bits
  }
}

// Only the key's backslashes are separators; the base is the portal's address as written.
TEST_F(DownloadUpdates, TurnsBackslashesIntoSlashesInTheKeyButNotInTheBase) {
  publish({{"maps\\world.otbm", "world"}}, portal.url("/files\\mirror"));
  portal.set("/files\\mirror/maps/world.otbm", text_reply("world"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("maps/world.otbm")), "world");
  EXPECT_EQ(portal.requests_to("/files\\mirror/maps/world.otbm").size(), 1u)
      << "asked for " << portal.requests().back().target;
}

TEST_F(DownloadUpdates, GoesOnPastFailedFilesAndEndsByCountingThem) {
  write_file(client_file("a.dat"), "old a");
  publish({{"a.dat", "new a"}, {"b.dat", "new b"}, {"c.dat", "new c"}, {"d.dat", "new d"}});
  portal.set("/files/a.dat", text_reply("<html>500 Internal Server Error</html>", 500, "text/html"));
  portal.set("/files/b.dat", text_reply("new b"));
  // c.dat is not served: 404
  portal.set("/files/d.dat", text_reply("new d"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  // A failed file moves the bar as far as a good one, 25 for each of the four, so it still reaches
  // 100. The count of failures then takes the place of "Game is Ready!".
  EXPECT_EQ(without_progress_within_files(context.events(), 4),
            (Events{text("Downloading a.dat..."), progress(25.0), text("Downloading b.dat..."), progress(50.0),
                    text("Downloading c.dat..."), progress(75.0), text("Downloading d.dat..."), progress(100.0),
                    {"updateError", "Failed to download 2 of 4 files. Please try again."}}));
  EXPECT_EQ(read_file(client_file("a.dat")), "old a");
  EXPECT_EQ(read_file(client_file("b.dat")), "new b");
  EXPECT_EQ(read_file(client_file("d.dat")), "new d");
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"a.dat", "b.dat", "d.dat"}));
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::optional<std::vector<std::string>>({"a.dat", "c.dat"}));
}

#ifndef _WIN32  // Windows files have no permission bits
TEST_F(DownloadUpdates, AReplacedFileKeepsItsPermissionBits) {
  for (const unsigned mode : {0755u, 0600u, 0640u}) {
    SCOPED_TRACE(mode);
    // Writing the old content again makes the file stale for each mode; without it the second pass
    // would find the CRC right and replace nothing.
    write_file(client_file("run.sh"), "#!/bin/sh\nold\n");
    std::filesystem::permissions(client_file("run.sh"), static_cast<std::filesystem::perms>(mode));
    publish({{"run.sh", "#!/bin/sh\nnew\n"}});
    portal.set("/files/run.sh", text_reply("#!/bin/sh\nnew\n"));

    EXPECT_TRUE(app.DownloadUpdates(install_dir));
    EXPECT_EQ(read_file(client_file("run.sh")), "#!/bin/sh\nnew\n");
    EXPECT_EQ(permission_bits(client_file("run.sh")), std::optional<unsigned>(mode));
  }
}
#endif

TEST_F(DownloadUpdates, RemovesTemporaryFilesThatNoRunningLauncherOwns) {
  // A process that has ended, and one that runs for as long as this test does.
  test_support::IdleProcess ended_process;
  ended_process.end();
  const test_support::IdleProcess running_process;
  const unsigned long ended = ended_process.number();
  const unsigned long running = running_process.number();
  // The owner's process number is part of the name: owner 4242 and n 7 give
  // ".duskmire-4242-7.part". Cleaning up turns on whether that process still runs.
  const auto temporary = [](unsigned long owner, int n) {
    return ".duskmire-" + std::to_string(owner) + "-" + std::to_string(n) + ".part";
  };

  write_file(client_file(temporary(ended, 1)), "left by a crash");
  write_file(client_file("maps/" + temporary(ended, 7)), "left by a crash");
  write_file(client_file("maps/" + temporary(running, 3)), "another launcher's download in progress");
  // Names that only look like ours, and the manifest's own files, are not ours to remove.
  for (const std::string name : {"notes.part", ".duskmire-x-1.part", ".duskmire-1-1.part.bak", "maps/a.dat"}) {
    // Each of the first three breaks the pattern in one place: no prefix, a letter where the
    // process number goes, or an ending after ".part".
    write_file(client_file(name), "kept");
  }
  publish({{"maps/a.dat", "kept"}, {"b.dat", "new"}});
  portal.set("/files/b.dat", text_reply("new"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  // The ended process's leftovers are gone both at the top and inside maps, so the cleaning
  // reaches into subfolders.
  EXPECT_EQ(list_tree(install_dir),
            (std::vector<std::string>{".duskmire-1-1.part.bak", ".duskmire-x-1.part", "b.dat", "maps",
                                      "maps/" + temporary(running, 3), "maps/a.dat", "notes.part"}));
  EXPECT_EQ(read_file(client_file("maps/" + temporary(running, 3))), "another launcher's download in progress");
}

// A download server that refuses, cannot be named, is not trusted or redirects without end is a
// row of the fault matrix (fault_matrix_test.cpp), and so is a portal that cannot be reached.
// An error status counts as a failed request: its body is an error page, not the file.
TEST_F(DownloadUpdates, KeepsTheOldFileWhenItsRequestFailsOrItsReplyIsAnError) {
  struct Row {
    const char* name;
    std::string base;  // the manifest's url
    std::optional<Reply> reply;
    bool keeps_what_came = false;  // for the next run to go on from
  };
  const std::string content(100000, 'n');
  Reply cut = text_reply(content);
  cut.cut_after = 40000;
  const Row rows[] = {
      {"body breaks off midway", portal.url("/files"), cut, true},
      {"empty base", "", std::nullopt},
      {"not found", portal.url("/nothing-here"), std::nullopt},
      {"forbidden", portal.url("/files"), text_reply("<h1>403 Forbidden</h1>", 403, "text/html")},
      {"server error", portal.url("/files"), text_reply("<html>500 Internal Server Error</html>", 500, "text/html")},
      {"unavailable, empty body", portal.url("/files"), text_reply("", 503)},
  };
  // The names follow from the key and the expected CRC, which are the same in every row, so they
  // are worked out once.
  const auto resumable = update::resumable_names("game.dat", update::expected_version(zlib_crc_text(content), {}, {}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingContext row_context;
    app::App service(app::endpoints_for(portal.base()));
    service.startup(row_context);
    // Clears what the row before left; the bytes kept by the first row would otherwise turn up in
    // the listings of the later ones.
    std::filesystem::remove_all(install_dir);
    write_file(client_file("game.dat"), "old but whole");
    serve_manifest({{"url", row.base}, {"files", {{"game.dat", zlib_crc_text(content)}}}});
    // A row without a reply leaves the previous row's in place on the portal, so its base has to
    // lead somewhere other than /files.
    if (row.reply) portal.set("/files/game.dat", *row.reply);

    EXPECT_TRUE(service.DownloadUpdates(install_dir));
    EXPECT_EQ(without_progress_within_files(row_context.events(), 1),
              (Events{text("Downloading game.dat..."), progress(100.0),
                      {"updateError", "Failed to download 1 of 1 file. Please try again."}}));
    EXPECT_EQ(read_file(client_file("game.dat")), "old but whole");
    if (row.keeps_what_came) {
      // Only the broken-off body leaves anything behind: the part with the first 40000 of 100000
      // bytes, and the record that goes with it. Error pages also have bodies, but none of their
      // bytes may be kept.
      EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{resumable.part.string(), resumable.record.string(),
                                                                   "game.dat"}));
      EXPECT_EQ(read_file(client_file(resumable.part.string())), content.substr(0, 40000));
    } else {
      EXPECT_EQ(list_tree(install_dir), std::vector<std::string>{"game.dat"}) << "no temporary file is left";
    }
    EXPECT_EQ(service.CheckForUpdates(install_dir), std::optional<std::vector<std::string>>({"game.dat"}));
  }
}

TEST_F(DownloadUpdates, PassesOverTargetsThatCannotBeWritten) {
  // Two ways to be blocked: a file sits where the target's parent folder should be, and a filled
  // folder sits where the target file should be. fine.dat sorts between them, so it also shows
  // that the run goes on after the first failure.
  write_file(client_file("blocker"), "a file where a folder should be");
  write_file(client_file("folder/keep.txt"), "kept");
  publish({{"blocker/inner.dat", "inner"}, {"folder", "not a folder"}, {"fine.dat", "fine"}});
  portal.set("/files/blocker/inner.dat", text_reply("inner"));
  portal.set("/files/folder", text_reply("not a folder"));
  portal.set("/files/fine.dat", text_reply("fine"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(without_progress_within_files(context.events(), 3),
            (Events{text("Downloading blocker/inner.dat..."), progress(33.33333333333333), text("Downloading fine.dat..."),
                    progress(66.66666666666666), text("Downloading folder..."), progress(100.0),
                    {"updateError", "Failed to download 2 of 3 files. Please try again."}}));
  EXPECT_EQ(read_file(client_file("fine.dat")), "fine");
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"blocker", "fine.dat", "folder", "folder/keep.txt"}));
  EXPECT_EQ(portal.requests_to("/files/blocker/inner.dat").size(), 0u) << "nowhere to put it";
}

// Closing the window midway leaves the old file whole, and what came in the file's resumable
// temporary: the next run asks only for the rest.
TEST_F(DownloadUpdates, LeavesTheOldFileWhenAbandonedMidway_AndTheNextRunAsksOnlyForTheRest) {
  write_file(client_file("big.dat"), "old but whole");
  std::string content(1 << 20, 'x');
  // Marks the start of every 4096-byte block with a letter from a to z in turn, so that a second
  // half joined on at the wrong place is unlikely to pass. The half begins at block 128, and 128 %
  // 26 is 24, a 'y'.
  for (std::size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>('a' + i / 4096 % 26);
  publish({{"big.dat", content}});
  Reply paused = text_reply(content);
  paused.pause_after = content.size() / 2;
  portal.set("/files/big.dat", paused);
  const auto resumable = update::resumable_names("big.dat", update::expected_version(zlib_crc_text(content), {}, {}));

  // Written by the download's thread and read only after the join, so it needs no lock.
  bool result = false;
  std::thread download([&] { result = app.DownloadUpdates(install_dir); });
  // Abandon the download once half the body sits in the temporary file.
  EXPECT_TRUE(eventually([&] {
    // Until the file exists, file_size reports through the error code and returns the largest
    // value, which never equals half the body, so the wait just goes on.
    std::error_code ignored;
    return std::filesystem::file_size(client_file(resumable.part.string()), ignored) == content.size() / 2;
  })) << "waited for half the body in " << resumable.part << "; the folder holds "
      << testing::PrintToString(list_tree(install_dir));
  // Comes only after the wait, so that the size kept is known exactly. The wait uses EXPECT and
  // not ASSERT because returning early would destroy a thread not yet joined, which ends the whole
  // program.
  app.abandon_work();
  {
    const Watchdog watchdog("the abandoned download to return");
    download.join();
  }

  EXPECT_TRUE(result);
  EXPECT_EQ(read_file(client_file("big.dat")), "old but whole");
  EXPECT_EQ(list_tree(install_dir),
            (std::vector<std::string>{resumable.part.string(), resumable.record.string(), "big.dat"}));
  EXPECT_EQ(read_file(client_file(resumable.part.string())), content.substr(0, content.size() / 2));

  // The next launcher's run.
  portal.set("/files/big.dat", text_reply(content));
  RecordingContext next_events;
  // A new App shares no memory with the abandoned one, so it can learn of the first half only from
  // the files left in the folder.
  app::App next(app::endpoints_for(portal.base()));
  next.startup(next_events);
  EXPECT_TRUE(next.DownloadUpdates(install_dir));
  EXPECT_EQ(next_events.events().back(), text("Game is Ready!"));
  EXPECT_EQ(read_file(client_file("big.dat")), content);
  EXPECT_EQ(list_tree(install_dir), std::vector<std::string>{"big.dat"}) << "no temporary file is left";
  const auto asked = portal.requests_to("/files/big.dat");
  ASSERT_EQ(asked.size(), 2u);
  // The first request belongs to the abandoned run, the second to this one. Half of 1048576 bytes
  // was kept, so it asks for "bytes=524288-": offsets count from 0, which makes the size kept the
  // first byte still wanted.
  EXPECT_EQ(asked[1].header("Range"), "bytes=" + std::to_string(content.size() / 2) + "-");
}

}  // namespace
}  // namespace duskmire::test_support
