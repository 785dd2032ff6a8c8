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

// Each file that fails is written down with its key, its address and why: the HTTP status,
// libcurl's words, the check that refused it, the system's error.
TEST_F(FailureLog, EachFailedFileIsWrittenWithItsKeyAddressAndCause) {
  Reply cut = text_reply(std::string(100000, 'c'));
  cut.cut_after = 1000;
  portal.set("/files/cut.dat", cut);
  portal.set("/files/forged.dat", text_reply("not the promised bytes"));
  write_file(client_file("blocker"), "a file where a folder should be");
  serve_manifest({{"url", portal.url("/files")},
                  {"files",
                   {{"blocker/inner.dat", zlib_crc_text("inner")},
                    {"cut.dat", zlib_crc_text(std::string(100000, 'c'))},
                    {"forged.dat", zlib_crc_text("the promised bytes")},
                    {"missing.dat", zlib_crc_text("missing")}}}});
  EXPECT_TRUE(app.DownloadUpdates(install_dir));

  const std::string closed = "http://127.0.0.1:" + std::to_string(unused_port());
  serve_manifest({{"url", closed}, {"files", {{"missing.dat", zlib_crc_text("missing")}}}});
  EXPECT_TRUE(app.DownloadUpdates(install_dir));

  const std::string log = log_text();
  const std::string files = portal.url("/files");
  for (const std::string& line : std::vector<std::string>{
           "error download of blocker/inner.dat failed: GET " + files + "/blocker/inner.dat: no temporary file can be "
           "made beside it: ",
           "error download of cut.dat failed: GET " + files + "/cut.dat: the reply (HTTP status 200) broke off: ",
           "the 1000 bytes that came are kept for the next run",
           "error download of forged.dat failed: GET " + files + "/forged.dat: its CRC-32 is " +
               zlib_crc_text("not the promised bytes") + ", not the manifest's " + zlib_crc_text("the promised bytes"),
           "error download of missing.dat failed: GET " + files + "/missing.dat: HTTP status 404",
           "error download of missing.dat failed: GET " + closed + "/missing.dat: Failed to connect to ",
           "Couldn't connect to server",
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
