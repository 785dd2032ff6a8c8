#include <gtest/gtest.h>

#include <string>

#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;

class PortalRequests : public ServiceTest {};

TEST_F(PortalRequests, HandTheBodyOnUnreadWhateverTheStatus) {
  struct Row {
    const char* name;
    Reply reply;
    std::string answer;
  };
  Reply packed = text_reply(R"({"NewsShort": [{"Description": "<b>big</b>"}]})", 200, "application/octet-stream");
  packed.gzip = true;
  Reply cut = text_reply(R"({"NewsShort": [{"Description": "long long long"}]})");
  cut.cut_after = 20;
  const Row rows[] = {
      {"JSON reply", json_reply(R"({"NewsShort": []})"), R"({"NewsShort": []})"},
      {"error page", text_reply("<html><h1>500 Internal Server Error</h1></html>", 500, "text/html"),
       "<html><h1>500 Internal Server Error</h1></html>"},
      {"not found", text_reply("nothing here", 404), "nothing here"},
      {"bytes that are not UTF-8", text_reply("caf\xE9"), "caf\xE9"},
      {"gzip-compressed", packed, R"({"NewsShort": [{"Description": "<b>big</b>"}]})"},
      {"body breaks off", cut, cut.body.substr(0, 20)},
      {"empty body", text_reply(""), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.set(kNewsPath, row.reply);
    portal.set(kStatusPath, row.reply);
    portal.set(kGiftPath, row.reply);
    EXPECT_EQ(app.FetchNews(), row.answer);
    EXPECT_EQ(app.FetchStatus(), row.answer);
    EXPECT_EQ(app.ClaimGift("Knight", "1"), row.answer);
  }
  EXPECT_EQ(context.events(), std::vector<RecordedEvent>{});
}

TEST_F(PortalRequests, KeepTheConnectionErrorValidJsonWhateverTheAddressHolds) {
  const std::string base = "http://127.0.0.1:" + std::to_string(unused_port()) + "/a\"b\\c\x01";
  app::App service({.api_url = "", .news_url = "", .status_url = base + "/status.php"});

  const std::string answer = service.ClaimGift("Knight", "7");
  EXPECT_TRUE(answer.starts_with(R"({"success": false, "message": "Connection error: Get \")")) << answer;
  const json gift = json::parse(answer, nullptr, false);
  ASSERT_FALSE(gift.is_discarded()) << answer;
  EXPECT_EQ(gift.size(), 2u);
  EXPECT_TRUE(gift["message"].get<std::string>().starts_with(
      "Connection error: Get \"" + base + "/gift.php?gift_id=7&name=Knight\": "));
}

TEST_F(PortalRequests, ClaimAGiftWithTheQueryInKeyOrder) {
  portal.set(kGiftPath, json_reply(R"({"success": true, "message": "Granted"})"));
  struct Row {
    std::string name;
    std::string gift_id;
    const char* query;
  };
  // How each character is escaped is the query encoder's table (query_test.cpp); here every
  // kind of escape at once reaches the portal as encoded, and so do two empty values.
  const Row rows[] = {
      {"Mago \xC3\x8Dgneo a&b=c x*y~z.w Sir+Knight", "7",
       "gift_id=7&name=Mago+%C3%8Dgneo+a%26b%3Dc+x%2Ay~z.w+Sir%2BKnight"},
      {"", "", "gift_id=&name="},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(app.ClaimGift(row.name, row.gift_id), R"({"success": true, "message": "Granted"})");
    EXPECT_EQ(portal.requests().back().target, std::string(kGiftPath) + "?" + row.query);
  }
}

TEST_F(PortalRequests, DeriveTheGiftAddressFromTheFirstStatusName) {
  struct Row {
    const char* status_path;
    const char* gift_path;
  };
  const Row rows[] = {
      {"/launcher_web_api/status.php", "/launcher_web_api/gift.php"},
      {"/status.php/status.php", "/gift.php/status.php"},
      {"/launcher_web_api/state", "/launcher_web_api/state"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status_path);
    app::App service({.api_url = "", .news_url = "", .status_url = portal.url(row.status_path)});
    service.ClaimGift("Knight", "3");
    EXPECT_EQ(portal.requests().back().target, std::string(row.gift_path) + "?gift_id=3&name=Knight");
  }
}

}  // namespace
}  // namespace duskmire::test_support
