// Portal replies over their limits: each method answers as if the request had failed, a byte
// below or at the limit answers as usual.
#include <gtest/gtest.h>

#include <string>

#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;
using Events = std::vector<RecordedEvent>;
using Stale = std::optional<std::vector<std::string>>;

class ReplyLimits : public ServiceTest {};

// How a reply of a given size reaches the client.
enum class Shape {
  chunked,    // no length announced: the size shows only as the body is read
  gzip,       // compressed: the wire carries a small part of the size
  announced,  // the length announced, the body a short start of it: large without the bytes
};

// A reply `size` bytes long (once decoded) that begins with `start`, a whole JSON text.
Reply sized(const std::string& start, std::size_t size, Shape shape) {
  Reply reply = text_reply(start, 200, "application/octet-stream");
  if (shape == Shape::announced) {
    reply.announced_length = size;  // the body breaks off after `start`
    return reply;
  }
  reply.body.resize(size, ' ');  // whitespace after a JSON text changes nothing a reader takes
  reply.chunked = shape == Shape::chunked;
  reply.gzip = shape == Shape::gzip;
  return reply;
}

TEST_F(ReplyLimits, AReplyOverItsLimitIsAFailedRequest) {
  const std::string manifest =
      json{{"url", portal.url("/files")}, {"files", {{"game.dat", zlib_crc_text("new")}}}}.dump();
  portal.set("/files/game.dat", text_reply("new"));
  struct Row {
    const char* name;
    app::ReplyLimits limits;
    bool given;  // to the service; otherwise it keeps its own, which these must be
    Shape shape;
  };
  // Small limits keep the bodies small; with them the manifest reply is over the portal limit and
  // still taken, so each method shows it uses its own limit.
  const app::ReplyLimits small{.portal = 48 << 10, .manifest = 96 << 10};
  const Row rows[] = {
      {"small limits, no length announced", small, true, Shape::chunked},
      {"small limits, gzip counted decoded", small, true, Shape::gzip},
      {"the launcher's own limits, lengths announced", {.portal = 16 << 20, .manifest = 256 << 20}, false,
       Shape::announced},
  };
  for (const Row& row : rows) {
    for (const std::size_t over : {0, 1}) {
      SCOPED_TRACE(std::string(row.name) + (over != 0 ? ", one byte over" : ", at the limit"));
      const bool fits = over == 0;
      const Reply news = sized(R"({"NewsShort": []})", row.limits.portal + over, row.shape);
      const Reply status = sized(R"({"ServerInfo": true})", row.limits.portal + over, row.shape);
      const Reply gift = sized(R"({"success": true, "message": "Granted"})", row.limits.portal + over, row.shape);
      portal.set(kNewsPath, news);
      portal.set(kStatusPath, status);
      portal.set(kGiftPath, gift);
      portal.set(kManifestPath, sized(manifest, row.limits.manifest + over, row.shape));
      write_file(client_file("game.dat"), "old");
      RecordingContext events;
      app::App service = row.given ? app::App(app::endpoints_for(portal.base()), {}, row.limits)
                                   : app::App(app::endpoints_for(portal.base()));
      service.startup(events);

      EXPECT_EQ(service.FetchNews(), fits ? news.body : "{}");
      EXPECT_EQ(service.FetchStatus(), fits ? status.body : "{}");
      const std::string claimed = service.ClaimGift("Knight", "1");
      if (fits) {
        EXPECT_EQ(claimed, gift.body);
      } else {
        const json refused = json::parse(claimed, nullptr, false);
        EXPECT_EQ(refused.value("success", true), false) << claimed;
        EXPECT_EQ(refused.value("message", ""), "Connection error: Get \"" + portal.url(kGiftPath) +
                                                    "?gift_id=1&name=Knight\": reply larger than " +
                                                    std::to_string(row.limits.portal) + " bytes");
      }
      EXPECT_EQ(events.events(), Events{}) << "news, status and gift send no events";

      EXPECT_EQ(service.CheckForUpdates(install_dir), fits ? Stale({"game.dat"}) : std::nullopt);
      EXPECT_EQ(service.DownloadUpdates(install_dir), fits);
      EXPECT_EQ(read_file(client_file("game.dat")), fits ? "new" : "old");
      if (fits) {
        EXPECT_EQ(without_progress_within_files(events.events(), 1), (Events{{"updateText", "Downloading game.dat..."},
                                           {"updateProgress", 100.0},
                                           {"updateText", "Game is Ready!"}}));
      } else {
        EXPECT_EQ(events.events(), (Events{{"updateError", "Failed to connect to update server."},
                                           {"updateError", "Failed to connect to update server."}}))
            << "the check's error, then a download that stops at its first manifest request and says so";
      }
    }
  }
}

}  // namespace
}  // namespace duskmire::test_support
