#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;

class BoundApp : public ServiceTest {
 protected:
  json call(const std::string& method, std::vector<std::string> arguments) {
    for (const auto& bound : object.methods) {
      if (bound.name == method) {
        EXPECT_EQ(bound.parameter_count, arguments.size()) << method;
        return bound.invoke(std::move(arguments));
      }
    }
    ADD_FAILURE() << "not bound: " << method;
    return nullptr;
  }

  shell::BoundObject object = app.bind();
};

TEST_F(BoundApp, OffersExactlyTheSevenMethods) {
  EXPECT_EQ(object.name, "App");
  std::map<std::string, std::size_t> methods;
  for (const auto& bound : object.methods) methods[bound.name] = bound.parameter_count;
  EXPECT_EQ(methods, (std::map<std::string, std::size_t>{{"CheckForUpdates", 1},
                                                         {"ClaimGift", 2},
                                                         {"DownloadUpdates", 1},
                                                         {"FetchNews", 0},
                                                         {"FetchStatus", 0},
                                                         {"GetInstallDir", 1},
                                                         {"LaunchGame", 1}}));
}

TEST_F(BoundApp, AnswersInTheShapesThePageReads) {
  serve_manifest({{"url", portal.url("/files")}, {"files", {{"a.dat", zlib_crc_text("a")}}}});
  portal.set("/files/a.dat", text_reply("a"));
  portal.set(kNewsPath, json_reply(R"({"NewsShort": []})"));
  portal.set(kGiftPath, json_reply(R"({"success": false, "message": "Already claimed"})"));

  EXPECT_EQ(call("CheckForUpdates", {install_dir}), json::array({"a.dat"}));
  EXPECT_EQ(call("DownloadUpdates", {install_dir}), json(true));
  EXPECT_EQ(call("CheckForUpdates", {install_dir}), json(nullptr)) << "never an empty array";
  EXPECT_EQ(call("FetchNews", {}), json(R"({"NewsShort": []})"));
  EXPECT_EQ(call("FetchStatus", {}), json("no such page"));
  EXPECT_EQ(call("ClaimGift", {"Knight", ""}), json(R"({"success": false, "message": "Already claimed"})"));
  EXPECT_EQ(call("GetInstallDir", {"EvermoorDuskmireClient"}), json("client_files"));
  EXPECT_EQ(call("LaunchGame", {install_dir}), json(false));
}

TEST_F(BoundApp, DropsEventsBeforeStartup_ThenStoresTheContextAndCentresTheWindow) {
  RecordingContext fresh;
  app::App service(app::endpoints_for(portal.base()));
  // A failed launch is told through an event; before start-up there is no one to tell.
  EXPECT_EQ(service.LaunchGame(install_dir), false);
  service.startup(fresh);
  EXPECT_EQ(fresh.center_requests(), 1);
  EXPECT_EQ(service.ctx.load(), &fresh);
  EXPECT_EQ(fresh.events(), std::vector<RecordedEvent>{}) << "the event from before start-up was kept, not dropped";
  // The same failure after start-up reaches the context, so the one before was made and dropped.
  EXPECT_EQ(service.LaunchGame(install_dir), false);
  EXPECT_EQ(fresh.events(), (std::vector<RecordedEvent>{{"updateError", "Failed to start client."}}));
}

}  // namespace
}  // namespace duskmire::test_support
