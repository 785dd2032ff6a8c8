// What the service writes into the launcher's log when a request to the portal fails: the
// address (without credentials), the HTTP status, libcurl's words, why a manifest could not be
// used. The page learns only the fixed texts; the log says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/launcher_log.hpp"
#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

class FailureLog : public ServiceTest {
 protected:
  FailureLog() { log::use_file(temp / "launcher.log"); }
  ~FailureLog() override { log::use_file({}); }
  [[nodiscard]] std::string log_text() const { return read_file(temp / "launcher.log"); }
};

TEST_F(FailureLog, EachFailedRequestIsWrittenWithItsCause) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(unused_port());
  RecordingContext unreachable_context;
  app::App unreachable(app::endpoints_for(closed));
  unreachable.startup(unreachable_context);
  EXPECT_EQ(unreachable.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_FALSE(unreachable.DownloadUpdates(install_dir));
  EXPECT_EQ(unreachable.FetchNews(), "{}");
  EXPECT_EQ(unreachable.FetchStatus(), "{}");
  (void)unreachable.ClaimGift("Aragorn", "winter");

  portal.set(kManifestPath, text_reply("<html>502 Bad Gateway</html>", 502));
  portal.set(kNewsPath, json_reply("[]", 500));
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_EQ(app.FetchNews(), "[]");

  const std::string log = log_text();
  for (const std::string& line : std::vector<std::string>{
           "error update manifest request failed: GET " + closed + "/launcher_web_api/updater.php: ",
           "error news request failed: GET " + closed + "/launcher_web_api/news.php: ",
           "error status request failed: GET " + closed + "/launcher_web_api/status.php: ",
           "error gift request failed: GET " + closed + "/launcher_web_api/gift.php?gift_id=winter&name=Aragorn: ",
           "Couldn't connect to server",
           "error update manifest from " + portal.url(kManifestPath) + " (HTTP status 502) is unreadable: ",
           "syntax error while parsing value",
           "warning news request answered with HTTP status 500: GET " + portal.url(kNewsPath),
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << log;
  }
}

TEST_F(FailureLog, AddressesAreWrittenWithoutTheirCredentials) {
  const std::string base = portal.base();
  const std::string with_password = "http://player:secret-word@" + base.substr(base.find("://") + 3);
  RecordingContext context_with_password;
  app::App service(app::endpoints_for(with_password));
  service.startup(context_with_password);
  portal.set(kManifestPath, text_reply("not json"));
  EXPECT_EQ(service.CheckForUpdates(install_dir), std::nullopt);
  const std::string log = log_text();
  EXPECT_NE(log.find("update manifest from " + portal.url(kManifestPath) + " (HTTP status 200) is unreadable"),
            std::string::npos) << log;
  EXPECT_EQ(log.find("secret-word"), std::string::npos) << log;
}

}  // namespace
}  // namespace duskmire::test_support
