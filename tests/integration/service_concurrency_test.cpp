// Calls side by side, as the page makes them. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/service_test.hpp"
#include "support/waiting.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;

class ServiceConcurrency : public ServiceTest {};

TEST_F(ServiceConcurrency, ChecksWhileADownloadWrites) {
  const std::string content(2 << 20, 'w');
  write_file(client_file("being-written.dat"), "old");
  write_file(client_file("settled.dat"), "settled");
  serve_manifest({{"url", portal.url("/files")},
                  {"files",
                   {{"being-written.dat", zlib_crc_text(content)}, {"settled.dat", zlib_crc_text("settled")}}}});
  Reply paused = text_reply(content);
  paused.pause_after = content.size() / 2;
  portal.set("/files/being-written.dat", paused);

  bool downloaded = false;
  std::thread download([&] { downloaded = app.DownloadUpdates(install_dir); });
  EXPECT_TRUE(eventually([&] { return !portal.requests_to("/files/being-written.dat").empty(); }))
      << "waited for the download to ask for being-written.dat";
  const Watchdog watchdog("the checks beside the paused download and the download itself to return");
  // The transfer stands still halfway while checks run beside it.
  std::vector<std::thread> checks;
  std::atomic<int> listed{0};
  for (int i = 0; i < 4; ++i) {
    checks.emplace_back([&] {
      if (app.CheckForUpdates(install_dir) == std::optional<std::vector<std::string>>({"being-written.dat"})) {
        ++listed;
      }
    });
  }
  for (auto& check : checks) check.join();
  portal.release_hung();
  download.join();

  EXPECT_EQ(listed, 4);
  EXPECT_TRUE(downloaded);
  EXPECT_EQ(read_file(client_file("being-written.dat")), content);
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

TEST_F(ServiceConcurrency, ServesManyPortalCallsAtOnceOnOnePool) {
  portal.set(kNewsPath, json_reply(R"({"NewsShort": []})"));
  portal.set(kStatusPath, json_reply(R"({"ServerInfo": true})"));
  portal.set(kGiftPath, [](const RecordedRequest& request) {
    return json_reply(json{{"success", true}, {"message", request.target}}.dump());
  });

  constexpr int kCallers = 12;
  constexpr int kRounds = 6;
  std::atomic<int> right{0};
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "Knight " + std::to_string(caller) + "-" + std::to_string(round);
        const json gift = json::parse(app.ClaimGift(name, "9"), nullptr, false);
        const bool own_reply = gift.is_object() &&
                               gift.value("message", "") == std::string(kGiftPath) + "?gift_id=9&name=Knight+" +
                                                                std::to_string(caller) + "-" + std::to_string(round);
        if (own_reply && app.FetchNews() == R"({"NewsShort": []})" &&
            app.FetchStatus() == R"({"ServerInfo": true})") {
          ++right;
        }
      }
    });
  }
  const Watchdog watchdog("every caller's portal calls to return");
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(right, kCallers * kRounds);
}

TEST_F(ServiceConcurrency, AbandonEndsEveryCallInFlight) {
  Reply silent;
  silent.hang = true;
  portal.set(kNewsPath, silent);
  portal.set(kStatusPath, silent);
  portal.set(kManifestPath, silent);
  portal.set(kGiftPath, silent);

  std::vector<std::string> answers(3);
  std::optional<std::vector<std::string>> stale = std::vector<std::string>{"unset"};
  std::vector<std::thread> calls;
  calls.emplace_back([&] { answers[0] = app.FetchNews(); });
  calls.emplace_back([&] { answers[1] = app.FetchStatus(); });
  calls.emplace_back([&] { answers[2] = app.ClaimGift("Knight", "1"); });
  calls.emplace_back([&] { stale = app.CheckForUpdates(install_dir); });
  EXPECT_TRUE(eventually([&] { return portal.requests().size() >= 4; }))
      << "waited for four requests at the silent portal; saw " << portal.requests().size();
  app.abandon_work();
  {
    const Watchdog watchdog("every call to return after abandon_work");
    for (auto& call : calls) call.join();
  }

  EXPECT_EQ(answers[0], "{}");
  EXPECT_EQ(answers[1], "{}");
  EXPECT_EQ(json::parse(answers[2], nullptr, false).value("success", true), false);
  EXPECT_EQ(stale, std::nullopt);
}

}  // namespace
}  // namespace duskmire::test_support
