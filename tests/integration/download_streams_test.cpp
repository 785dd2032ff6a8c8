// Downloads with several files in flight: what the page sees is the same as one at a time, the
// server really gets several requests at once (and never more than asked), a body that is not the
// promised file replaces nothing, redirected files keep their connection, and closing stops it all.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/service_test.hpp"
#include "support/waiting.hpp"
#include "update/temporaries.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;
using Events = std::vector<RecordedEvent>;

RecordedEvent text(std::string value) { return {"updateText", std::move(value)}; }
RecordedEvent progress(std::size_t done, std::size_t count) {
  return {"updateProgress", static_cast<double>(done) / static_cast<double>(count) * 100.0};
}

bool holds_temporary(const std::string& folder) {
  for (const auto& name : list_tree(folder)) {
    if (name.ends_with(".part")) return true;
  }
  return false;
}

class DownloadStreams : public ServiceTest {
 protected:
  // A service of its own with `streams` files in flight, reporting to `events`.
  std::unique_ptr<app::App> service(unsigned streams, RecordingContext& events,
                                    net::HttpClient::Options options = {}) {
    auto made = std::make_unique<app::App>(app::endpoints_for(portal.base()), std::move(options), app::ReplyLimits{},
                                           streams);
    made->startup(events);
    return made;
  }
};

// The same stale list at 1 and at 4 files in flight: the same events with the same values in the
// same order (the values within a file aside, which the clock decides), though at 4 the later
// files end before the first. Among the files: one the server
// does not have, one whose bytes are not the manifest's, and one whose target cannot be written.
TEST_F(DownloadStreams, ThePageSeesTheSameEventsWhateverTheFilesInFlight) {
  const std::string old_c("\x00\xff old c \r\n", 11);
  const std::size_t count = 6;
  const Events expected = {
      text("Downloading a.dat..."), progress(1, count), text("Downloading b.dat..."), progress(2, count),
      text("Downloading c.dat..."), progress(3, count), text("Downloading d/inner.dat..."), progress(4, count),
      text("Downloading e.dat..."), progress(5, count), text("Downloading f.dat..."), progress(6, count),
      {"updateError", "Failed to download 3 of 6 files. Please try again."}};
  Reply held = text_reply(std::string(200000, 'a'));
  held.pause_after = 100000;
  portal.set("/files/a.dat", held);
  // b.dat is not served: 404
  portal.set("/files/c.dat", text_reply("a captive portal's page"));
  portal.set("/files/e.dat", text_reply("new e"));
  portal.set("/files/f.dat", text_reply("new f"));
  serve_manifest({{"url", portal.url("/files")},
                  {"files",
                   {{"a.dat", zlib_crc_text(std::string(200000, 'a'))},
                    {"b.dat", zlib_crc_text("new b")},
                    {"c.dat", zlib_crc_text("new c")},
                    {"d/inner.dat", zlib_crc_text("inner")},
                    {"e.dat", zlib_crc_text("new e")},
                    {"f.dat", zlib_crc_text("new f")}}}});

  for (const unsigned streams : {1u, 4u}) {
    SCOPED_TRACE(testing::Message() << streams << " in flight");
    std::filesystem::remove_all(install_dir);
    write_file(client_file("b.dat"), "old b");
    write_file(client_file("c.dat"), old_c);
    write_file(client_file("d"), "a file where a folder should be");
    const std::size_t asked_before = portal.requests().size();
    RecordingContext events;
    const auto app = service(streams, events);

    auto download = std::async(std::launch::async, [&] { return app->DownloadUpdates(install_dir); });
    // The first file stays half sent until the files after it have been asked for (at 4 in
    // flight) or it has been asked for itself (at 1).
    const std::string awaited = streams == 1 ? "/files/a.dat" : "/files/f.dat";
    EXPECT_TRUE(eventually([&] {
      const auto asked = portal.requests();
      return std::any_of(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end(),
                         [&](const RecordedRequest& request) { return request.path == awaited; });
    })) << "waited for a request to " << awaited;
    // Within the first file the bar may move, as its bytes and the clock allow; no file has ended.
    EXPECT_EQ(without_progress_within_files(events.events(), count), Events{text("Downloading a.dat...")})
        << "nothing is told before the first file ends";
    portal.release_hung();
    {
      const Watchdog watchdog("the download to end");
      EXPECT_TRUE(download.get());
    }

    EXPECT_EQ(without_progress_within_files(events.events(), count), expected);
    EXPECT_EQ(read_file(client_file("a.dat")), std::string(200000, 'a'));
    EXPECT_EQ(read_file(client_file("b.dat")), "old b");
    EXPECT_EQ(read_file(client_file("c.dat")), old_c) << "a body with the wrong CRC replaces nothing";
    EXPECT_EQ(read_file(client_file("e.dat")), "new e");
    EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"a.dat", "b.dat", "c.dat", "d", "e.dat", "f.dat"}))
        << "no temporary file is left";
    EXPECT_EQ(app->CheckForUpdates(install_dir),
              std::optional<std::vector<std::string>>({"b.dat", "c.dat", "d/inner.dat"}));
  }
}

TEST_F(DownloadStreams, KeepsAsManyRequestsInFlightAsAskedAndNoMore) {
  constexpr std::size_t kFiles = 12;
  constexpr unsigned kStreams = 4;
  // Replies are held (headers sent, body not) until the test lets them go; from then on, none is.
  std::atomic<bool> holding{true};
  json listed = json::object();
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string key = "file" + std::to_string(10 + i) + ".dat";
    const std::string content = "content of " + key;
    listed[key] = zlib_crc_text(content);
    portal.set("/files/" + key, [&holding, content](const RecordedRequest&) {
      Reply reply = text_reply(content);
      if (holding) reply.pause_after = 0;
      reply.chunked = true;  // sent piece by piece, so the portal counts it out by its last piece
      return reply;
    });
  }
  serve_manifest({{"url", portal.url("/files")}, {"files", listed}});
  RecordingContext events;
  const auto app = service(kStreams, events);

  auto download = std::async(std::launch::async, [&] { return app->DownloadUpdates(install_dir); });
  EXPECT_TRUE(eventually([&] { return portal.in_flight() >= 2; }))
      << "waited for at least 2 requests in flight at once; the most seen was " << portal.peak_in_flight();
  holding = false;
  portal.release_hung();
  {
    const Watchdog watchdog("the download to end");
    EXPECT_TRUE(download.get());
  }
  EXPECT_LE(portal.peak_in_flight(), kStreams);
  EXPECT_GE(portal.peak_in_flight(), 2u);
  EXPECT_EQ(events.events().back(), text("Game is Ready!"));
  EXPECT_EQ(app->CheckForUpdates(install_dir), std::nullopt);
}

// Every file's address redirects to a store on another host; the second and later files reuse
// the connections the first opened, to both hosts, also when a redirect's reply has a body.
TEST_F(DownloadStreams, RedirectedFilesShareTheirConnections) {
  if (!Portal::speaks_https()) GTEST_SKIP() << "this build's test portal speaks plain HTTP only";
  Portal secure(Portal::Scheme::https);
  Portal store(Portal::Scheme::https);
  json listed = json::object();
  for (int i = 0; i < 5; ++i) {
    const std::string key = "file" + std::to_string(i) + ".dat";
    listed[key] = zlib_crc_text("stored " + key);
    secure.set("/files/" + key, redirect_reply(store.url("/store/" + key)));
    store.set("/store/" + key, text_reply("stored " + key));
  }
  secure.set(kManifestPath, json_reply(json{{"url", secure.url("/files")}, {"files", listed}}.dump()));
  net::HttpClient::Options options;
  options.ca_file = test_ca_file();
  RecordingContext events;
  app::App app(app::endpoints_for(secure.base()), options, app::ReplyLimits{}, 1);
  app.startup(events);

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(events.events().back(), text("Game is Ready!"));
  EXPECT_EQ(secure.requests_to("/files/file4.dat").size(), 1u);
  EXPECT_EQ(store.requests_to("/store/file4.dat").size(), 1u);
  EXPECT_EQ(secure.connections("/files/"), 1u) << "TLS handshakes at the host that redirects";
  EXPECT_EQ(store.connections("/store/"), 1u) << "TLS handshakes at the host redirected to";

  // So do requests made one at a time, as the portal's and the manifest's are: one more
  // connection to each host for a client of their own.
  net::HttpClient http(options);
  EXPECT_EQ(http.get_text(secure.url("/files/file0.dat")).body, "stored file0.dat");
  EXPECT_EQ(http.get_text(secure.url("/files/file1.dat")).body, "stored file1.dat");
  EXPECT_EQ(secure.connections("/files/"), 2u);
  EXPECT_EQ(store.connections("/store/"), 2u);
}

// Closing the window abandons the work: a download with 8 files in flight ends at once and leaves
// every old file whole; what came of each is kept, and the next run completes the client asking
// only for the rest of those files.
TEST_F(DownloadStreams, ClosingDuringADownloadEndsItAndTheNextRunCompletesIt) {
  constexpr std::size_t kFiles = 10;
  json listed = json::object();
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string key = "file" + std::to_string(i) + ".dat";
    const std::string content(64 * 1024, static_cast<char>('a' + i));
    listed[key] = zlib_crc_text(content);
    write_file(client_file(key), "old " + key);
    Reply held = text_reply(content);
    held.pause_after = content.size() / 2;
    portal.set("/files/" + key, held);
  }
  serve_manifest({{"url", portal.url("/files")}, {"files", listed}});
  RecordingContext events;
  const auto closing = service(8, events);

  // Where each file's first half goes.
  const auto part_of = [&](const std::string& key) {
    return client_file(
        update::resumable_names(key, update::expected_version(listed[key].get<std::string>(), {}, {})).part.string());
  };
  const auto halves_in = [&] {
    std::size_t count = 0;
    for (std::size_t i = 0; i < kFiles; ++i) {
      std::error_code missing;
      count += std::filesystem::file_size(part_of("file" + std::to_string(i) + ".dat"), missing) == 32 * 1024 ? 1 : 0;
    }
    return count;
  };

  auto download = std::async(std::launch::async, [&] { return closing->DownloadUpdates(install_dir); });
  EXPECT_TRUE(eventually([&] { return portal.in_flight() == 8 && halves_in() == 8; }))
      << "waited for 8 requests in flight with their first halves in; saw " << portal.in_flight() << " and "
      << halves_in();
  const auto closed_at = std::chrono::steady_clock::now();
  closing->abandon_work();
  {
    const Watchdog watchdog("the abandoned download to return");
    EXPECT_TRUE(download.get());
  }
  // No reply was sent whole: only the abandoning can have ended the transfers. (How soon is for
  // the window's grace to bound; here it is only noted.)
  for (const auto& request : portal.requests()) EXPECT_FALSE(request.body_whole) << request.path;
  RecordProperty("abandoned_download_returned_after_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - closed_at)
                                      .count()));
  EXPECT_TRUE(holds_temporary(install_dir)) << testing::PrintToString(list_tree(install_dir));
  // What came of each file before the close is what its next request must begin after.
  std::map<std::string, std::uintmax_t> kept;
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string key = "file" + std::to_string(i) + ".dat";
    EXPECT_EQ(read_file(client_file(key)), "old " + key);
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(part_of(key), missing);
    if (!missing && size > 0) kept["/files/" + key] = size;
  }
  EXPECT_EQ(kept.size(), 8u) << "the first half of each of the 8 files in flight is kept";
  portal.release_hung();

  // The next launcher's run.
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string key = "file" + std::to_string(i) + ".dat";
    portal.set("/files/" + key, text_reply(std::string(64 * 1024, static_cast<char>('a' + i))));
  }
  RecordingContext next_events;
  const auto next = service(8, next_events);
  const std::size_t asked_before = portal.requests().size();
  EXPECT_TRUE(next->DownloadUpdates(install_dir));
  EXPECT_EQ(next_events.events().back(), text("Game is Ready!"));
  EXPECT_EQ(next->CheckForUpdates(install_dir), std::nullopt);
  EXPECT_FALSE(holds_temporary(install_dir));
  const auto asked = portal.requests();
  for (auto request = asked.begin() + static_cast<std::ptrdiff_t>(asked_before); request != asked.end(); ++request) {
    if (!request->path.starts_with("/files/")) continue;
    const auto kept_of = kept.find(request->path);
    EXPECT_EQ(request->header("Range"), kept_of == kept.end() ? std::nullopt
                                                               : std::optional("bytes=" + std::to_string(kept_of->second) + "-"))
        << request->path << ": what came of it before the close is asked for no more";
  }
}

}  // namespace
}  // namespace duskmire::test_support
