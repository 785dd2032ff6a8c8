// The service when the network or the disk lets it down: each case against a real loopback
// server or a real file-system condition, each ending with every old client file still whole and
// nothing written outside the client folder.
//
// Cases already shown elsewhere: a refused connection (check, download, portal requests), a tenth
// redirect for the manifest and for a file, bodies cut midway (manifest, file, news), 404 and 500
// bodies, and a folder where a file should be.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "support/service_test.hpp"
#include "support/waiting.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Events = std::vector<RecordedEvent>;
using Stale = std::optional<std::vector<std::string>>;

RecordedEvent text(std::string value) { return {"updateText", std::move(value)}; }
RecordedEvent progress(json value) { return {"updateProgress", std::move(value)}; }

// Every regular file below `folder` with its content.
std::map<std::string, std::string> contents(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& name : list_tree(folder)) {
    if (fs::is_regular_file(folder / name)) files[name] = read_file(folder / name);
  }
  return files;
}

// A small tmpfs over a folder, for the file-system conditions a temporary folder cannot give.
// Needs root; `skip_reason` says why when it cannot be had.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& folder, const char* options) : folder_(folder) {
    if (::geteuid() != 0) {
      skip_reason_ = "mounting a tmpfs needs root: run the tests as root to check a full disk and a read-only folder";
      return;
    }
    fs::create_directories(folder_);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
      skip_reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  // Nothing can be created or changed in it from here on.
  [[nodiscard]] std::string make_read_only() const {
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
      return std::string("cannot make the tmpfs read-only: ") + std::strerror(errno);
    }
    return {};
  }

  [[nodiscard]] const std::string& skip_reason() const { return skip_reason_; }

 private:
  fs::path folder_;
  bool mounted_ = false;
  std::string skip_reason_;
};

class FaultMatrix : public ServiceTest {
 protected:
  // Serves `files` (key → content) under /files and lists them in the manifest.
  void publish(const std::map<std::string, std::string>& files) {
    json listed = json::object();
    for (const auto& [key, content] : files) {
      listed[key] = zlib_crc_text(content);
      portal.set("/files/" + key, text_reply(content));
    }
    serve_manifest({{"url", portal.url("/files")}, {"files", listed}});
  }
};

TEST_F(FaultMatrix, EveryMethodAnswersAsUnreachableWhenNoReplyComes) {
  Portal untrusted(Portal::Scheme::https);  // its certificate's root is not among the system's
  Portal looping;                           // every path redirects to itself
  for (const char* path : {kManifestPath, kNewsPath, kStatusPath, kGiftPath, "/files/game.dat"}) {
    untrusted.set(path, json_reply(R"({"files": {}})"));
    looping.set(path, redirect_reply(path));
  }
  struct Row {
    const char* name;
    std::string base;  // of the portal, and of the download server in the second half
    bool redirected = false;
  };
  const Row rows[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(unused_port())},
      {"name that does not resolve", "http://portal.duskmire.invalid"},
      {"certificate not trusted", untrusted.base()},
      {"tenth redirect", looping.base(), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(client_file("game.dat"), "old but whole");
    const auto before = contents(temp.path());

    // The portal itself cannot be reached.
    RecordingContext row_context;
    app::App service(app::endpoints_for(row.base));
    service.startup(row_context);
    EXPECT_EQ(service.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_EQ(row_context.events(), (Events{{"updateError", "Failed to connect to update server."}}));
    EXPECT_FALSE(service.DownloadUpdates(install_dir));
    EXPECT_EQ(row_context.events(), (Events{{"updateError", "Failed to connect to update server."},
                                            {"updateError", "Failed to connect to update server."}}))
        << "a download that cannot fetch the manifest says so, as the check does";
    EXPECT_EQ(service.FetchNews(), "{}");
    EXPECT_EQ(service.FetchStatus(), "{}");
    const json gift = json::parse(service.ClaimGift("Knight", "7"), nullptr, false);
    ASSERT_TRUE(gift.is_object());
    EXPECT_EQ(gift["success"], false);
    // The address named is the one asked for, query and all; after redirects, the last one.
    const std::string prefix = "Connection error: Get \"" + row.base + "/launcher_web_api/gift.php" +
                               (row.redirected ? "" : "?gift_id=7&name=Knight\": ");
    EXPECT_TRUE(gift["message"].get<std::string>().starts_with(prefix)) << gift["message"];
    EXPECT_EQ(row_context.events().size(), 2u) << "news, status and gift send no events";

    // The portal answers, but the download server named in its manifest cannot be reached.
    RecordingContext download_context;
    app.startup(download_context);
    serve_manifest({{"url", row.base + "/files"}, {"files", {{"game.dat", zlib_crc_text("new")}}}});
    EXPECT_TRUE(app.DownloadUpdates(install_dir));
    EXPECT_EQ(without_progress_within_files(download_context.events(), 1),
              (Events{text("Downloading game.dat..."), progress(100.0),
                      {"updateError", "Failed to download 1 of 1 file. Please try again."}}));
    EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"game.dat"})) << "listed again";

    EXPECT_EQ(contents(temp.path()), before);
    EXPECT_EQ(list_tree(temp.path()), (std::vector<std::string>{"client_files", "client_files/game.dat"}));
  }
  EXPECT_EQ(untrusted.requests().size(), 0u) << "no request leaves before the certificate is accepted";
}

// Named for the concurrency tests, which also run under ThreadSanitizer.
class FaultMatrixConcurrency : public FaultMatrix {};

TEST_F(FaultMatrixConcurrency, CallsToAServerThatNeverAnswersStayPendingWhileOthersGoOn) {
  // The news server takes the connection and never says a word; the gift request is read and
  // never answered.
  const SilentListener silent;
  app::App service({.api_url = portal.url(kManifestPath),
                    .news_url = "http://127.0.0.1:" + std::to_string(silent.port()) + kNewsPath,
                    .status_url = portal.url(kStatusPath)});
  RecordingContext events;
  service.startup(events);
  Reply never;
  never.hang = true;
  portal.set(kGiftPath, never);
  portal.set(kStatusPath, json_reply(R"({"ServerInfo": true})"));
  write_file(client_file("kept.dat"), "kept");
  publish({{"kept.dat", "kept"}, {"new.dat", "new"}});

  std::atomic<bool> news_done{false};
  std::atomic<bool> gift_done{false};
  std::string news;
  std::string gift;
  std::thread news_call([&] {
    news = service.FetchNews();
    news_done = true;
  });
  std::thread gift_call([&] {
    gift = service.ClaimGift("Knight", "1");
    gift_done = true;
  });
  EXPECT_TRUE(eventually([&] { return !portal.requests_to(kGiftPath).empty(); }))
      << "waited for the gift claim to reach the silent portal";

  EXPECT_EQ(service.FetchStatus(), R"({"ServerInfo": true})");
  EXPECT_EQ(service.CheckForUpdates(install_dir), Stale({"new.dat"}));
  EXPECT_TRUE(service.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("new.dat")), "new");
  EXPECT_FALSE(news_done) << "no time limit ends a call whose server stays silent";
  EXPECT_FALSE(gift_done);

  // The launcher closing is what ends them.
  service.abandon_work();
  {
    const Watchdog watchdog("the news and gift calls to return after abandon_work");
    news_call.join();
    gift_call.join();
  }
  EXPECT_EQ(news, "{}");
  EXPECT_EQ(json::parse(gift, nullptr, false).value("success", true), false) << gift;
  EXPECT_EQ(contents(install_dir), (std::map<std::string, std::string>{{"kept.dat", "kept"}, {"new.dat", "new"}}));
}

TEST_F(FaultMatrix, ADiskThatFillsUpKeepsTheOldFileAndFreesItsSpace) {
  const TmpfsMount disk(install_dir, "size=1m,mode=0755");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  write_file(client_file("big.dat"), "old but whole");
  write_file(client_file("small.dat"), "old small");
  // In key order: a file that fits, one that cannot, and one that fits only if the space the
  // failed one took is given back.
  publish({{"after.dat", "after"}, {"big.dat", std::string(3 << 20, 'b')}, {"small.dat", std::string(600 << 10, 's')}});

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(without_progress_within_files(context.events(), 3),
            (Events{text("Downloading after.dat..."), progress(33.33333333333333), text("Downloading big.dat..."),
                    progress(66.66666666666666), text("Downloading small.dat..."), progress(100.0),
                    {"updateError", "Failed to download 1 of 3 files. Please try again."}}));
  EXPECT_EQ(read_file(client_file("big.dat")), "old but whole");
  EXPECT_EQ(read_file(client_file("after.dat")), "after");
  EXPECT_EQ(read_file(client_file("small.dat")), std::string(600 << 10, 's'));
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"after.dat", "big.dat", "small.dat"}))
      << "no temporary file is left";
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"big.dat"}));
}

TEST_F(FaultMatrix, AReadOnlyClientFolderIsCheckedAndLeftAsItIs) {
  const TmpfsMount disk(install_dir, "size=1m,mode=0755");
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  write_file(client_file("changed.dat"), "old");
  write_file(client_file("current.dat"), "current");
  if (const auto reason = disk.make_read_only(); !reason.empty()) GTEST_SKIP() << reason;
  publish({{"changed.dat", "new"}, {"current.dat", "current"}, {"maps/new.otbm", "map"}});
  const auto before = contents(temp.path());

  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"changed.dat", "maps/new.otbm"}));
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(without_progress_within_files(context.events(), 2), (Events{text("Downloading changed.dat..."), progress(50.0),
                                      text("Downloading maps/new.otbm..."), progress(100.0),
                                      {"updateError", "Failed to download 2 of 2 files. Please try again."}}));
  EXPECT_EQ(contents(temp.path()), before);
  EXPECT_EQ(portal.requests_to("/files/changed.dat").size(), 0u) << "nowhere to put it, so not fetched";
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"changed.dat", "maps/new.otbm"}));
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(FaultMatrix, AManifestOfAHundredThousandEntries) {
  constexpr int kEntries = 100000;
  constexpr int kPresent = 1000;
  json files = json::object();
  for (int i = 0; i < kEntries; ++i) {
    const std::string key = "data/" + std::to_string(i % 100) + "/file-" + std::to_string(i) + ".dat";
    files[key] = zlib_crc_text(key);
    if (i < kPresent) write_file(client_file(key), key);
  }
  const std::string body = json{{"url", portal.url("/files")}, {"files", files}}.dump();
  portal.set(kManifestPath, json_reply(body));
  const auto bound = app.bind();
  const auto check = *std::find_if(bound.methods.begin(), bound.methods.end(),
                                   [](const auto& method) { return method.name == "CheckForUpdates"; });

  const long rss_before = peak_rss_kib();
  const auto started = std::chrono::steady_clock::now();
  const json stale = check.invoke({install_dir});
  const auto took = std::chrono::steady_clock::now() - started;
  const long rss_after = peak_rss_kib();

  ASSERT_TRUE(stale.is_array());
  EXPECT_EQ(stale.size(), static_cast<std::size_t>(kEntries - kPresent));
  std::unordered_set<std::string> listed;
  for (const auto& key : stale) listed.insert(key.get<std::string>());
  EXPECT_EQ(listed.size(), stale.size()) << "each key once";
  EXPECT_FALSE(listed.contains("data/0/file-0.dat"));
  EXPECT_TRUE(listed.contains("data/99/file-99999.dat"));
  EXPECT_EQ(context.events(), Events{});

  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::cout << "[ measured ] manifest of " << kEntries << " entries (" << body.size() / 1024 << " KiB), "
            << kPresent << " files present: check " << milliseconds << " ms, result "
            << stale.dump().size() / 1024 << " KiB of JSON, peak RSS " << rss_before / 1024 << " -> "
            << rss_after / 1024 << " MiB\n";
  RecordProperty("check_ms", std::to_string(milliseconds));
  RecordProperty("peak_rss_growth_kib", std::to_string(rss_after - rss_before));
}

}  // namespace
}  // namespace duskmire::test_support
