// A service built with the operator's public key against a loopback portal: it takes only a
// manifest that key signed, and only file bodies with their signed SHA-256. Runs on Linux and, in
// the Windows build, under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "support/crc_forgery.hpp"
#include "support/service_test.hpp"
#include "update/manifest_signature.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;
using Events = std::vector<RecordedEvent>;

constexpr const char* kNotSigned = "The update server sent an update that is not signed by Duskmire.";

const update::ManifestSecretKey& operator_key() {
  static const update::ManifestSecretKey key = update::ManifestSecretKey::generate();
  return key;
}

app::Endpoints signed_endpoints(const std::string& base) {
  app::Endpoints endpoints = app::endpoints_for(base);
  endpoints.manifest_key = operator_key().public_key().text();
  return endpoints;
}

class SignedUpdates : public ::testing::Test {
 protected:
  SignedUpdates() : app(signed_endpoints(portal.base())) { app.startup(context); }

  // The manifest the operator signs for `files` (key → content), served under /files.
  std::string signed_manifest(const std::vector<std::pair<std::string, std::string>>& files) {
    update::ManifestResponse manifest{.URL = portal.url("/files"), .Files = {}};
    update::Sha256Texts sha256;
    for (const auto& [key, content] : files) {
      manifest.Files[key] = zlib_crc_text(content);
      update::Sha256 hash;
      hash.update(content);
      sha256[key] = hash.text();
    }
    return update::write_signed_manifest(manifest, sha256, operator_key());
  }

  [[nodiscard]] std::filesystem::path client_file(std::string_view key) const {
    return std::filesystem::path(install_dir) / std::filesystem::path(std::u8string(key.begin(), key.end()));
  }
  [[nodiscard]] Events events_since(std::size_t first) const {
    const Events all = context.events();
    return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
  }
  [[nodiscard]] std::size_t file_requests() const {
    std::size_t count = 0;
    for (const auto& request : portal.requests()) count += request.path.starts_with("/files/") ? 1 : 0;
    return count;
  }

  Portal portal;
  TempDir temp;
  RecordingContext context;
  app::App app;
  const std::string install_dir = (temp / "client_files").string();
};

TEST_F(SignedUpdates, AFileWithAForgedCrcIsRefusedAndCounted_TheOldFileStays) {
  const std::string genuine = "the client of this release";
  const std::string forged = with_crc32("a client that does something else", crc32_of(genuine));
  ASSERT_EQ(zlib_crc_text(forged), zlib_crc_text(genuine));
  write_file(client_file("bin/client.exe"), "the client of the last release");
  portal.set(kManifestPath, json_reply(signed_manifest({{"bin/client.exe", genuine}, {"data.pak", "data"}})));
  portal.set("/files/bin/client.exe", text_reply(forged));
  portal.set("/files/data.pak", text_reply("data"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));

  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateError", "Failed to download 1 of 2 files. Please try again."}));
  EXPECT_EQ(read_file(client_file("bin/client.exe")), "the client of the last release");
  EXPECT_EQ(read_file(client_file("data.pak")), "data");
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"bin", "bin/client.exe", "data.pak"}))
      << "a refused body leaves no temporary file behind";
  EXPECT_EQ(portal.requests_to("/files/bin/client.exe").size(), 1u);

  // Once the server has the genuine file again, it is taken.
  portal.set("/files/bin/client.exe", text_reply(genuine));
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("bin/client.exe")), genuine);
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
}

TEST_F(SignedUpdates, AManifestTheKeyDidNotSignIsUnreadable_NoFileIsRequested) {
  const json signed_document = json::parse(signed_manifest({{"a.dat", "a"}}));
  json changed = signed_document;
  changed["url"] = portal.url("/elsewhere");
  json other_key = signed_document;
  other_key["signature"] =
      update::ManifestSecretKey::generate().sign(update::manifest_signed_bytes(portal.url("/files"), {{"a.dat", zlib_crc_text("a")}},
                                                                                 signed_document["sha256"].get<update::Sha256Texts>()));
  json unsigned_document = {{"url", portal.url("/files")}, {"files", {{"a.dat", zlib_crc_text("a")}}}};
  portal.set("/files/a.dat", text_reply("a"));
  portal.set("/elsewhere/a.dat", text_reply("a"));

  for (const auto& [name, body] : std::vector<std::pair<std::string, std::string>>{
           {"changed after signing", changed.dump()},
           {"signed by another key", other_key.dump()},
           {"unsigned", unsigned_document.dump()}}) {
    SCOPED_TRACE(name);
    const std::size_t before = context.events().size();
    portal.set(kManifestPath, json_reply(body));
    EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_TRUE(app.DownloadUpdates(install_dir));
    EXPECT_EQ(events_since(before), (Events{{"updateError", kNotSigned}, {"updateError", kNotSigned},
                                            {"updateProgress", 100}}));
  }
  // Not JSON at all is still what it always was.
  const std::size_t before = context.events().size();
  portal.set(kManifestPath, text_reply("<html>502 Bad Gateway</html>"));
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_EQ(events_since(before), (Events{{"updateError", "Invalid JSON from server."}}));
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_FALSE(std::filesystem::exists(client_file("a.dat")));
}

TEST_F(SignedUpdates, WhenOnlyTheDownloadsFirstManifestIsNotSigned_NoFileIsRequested) {
  // The download reads the manifest twice: the first gives the base. Here it alone is changed.
  const std::string good = signed_manifest({{"a.dat", "a"}});
  json changed = json::parse(good);
  changed["url"] = portal.url("/elsewhere");
  std::atomic<int> served{0};
  portal.set(kManifestPath, [&](const RecordedRequest&) { return json_reply(served++ == 0 ? changed.dump() : good); });
  portal.set("/elsewhere/a.dat", text_reply("a"));
  portal.set("/files/a.dat", text_reply("a"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateError", "Failed to download 1 of 1 file. Please try again."}));
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_TRUE(portal.requests_to("/elsewhere/a.dat").empty());
}

}  // namespace
}  // namespace duskmire::test_support
