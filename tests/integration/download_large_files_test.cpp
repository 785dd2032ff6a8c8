// Large client files through the whole service against real nginx on loopback, with real files:
// a stale file with a chunk index patched by its changed bytes (counted in nginx's own log), every
// bad reply or index ending as a failed file or as a whole-file download with nothing wrong
// installed, transfers cut in one run and finished in the next, the cleanup of resumable
// temporaries, progress that moves within a file, and two launchers at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/synthetic_archive.hpp"
#include "log/launcher_log.hpp"
#include "support/nginx_server.hpp"
#include "support/service_test.hpp"
#include "support/waiting.hpp"
#include "support/wrong_server.hpp"
#include "update/client_path.hpp"
#include "update/delta_index.hpp"
#include "update/manifest_signature.hpp"
#include "update/native_file.hpp"
#include "update/sha256.hpp"
#include "update/temporaries.hpp"

namespace duskmire::test_support {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Events = std::vector<RecordedEvent>;

constexpr std::uint64_t kSize = std::uint64_t{16} << 20;
constexpr const char* kKey = "data/big.pak";

std::string sha256_of(std::string_view bytes) {
  update::Sha256 hash;
  hash.update(bytes);
  return hash.text();
}

// The old archive, its new version (three changes, one of them an insertion) with its index and
// block hashes, a third version of the new one's size, and an unrelated file: made once.
struct Versions {
  Versions() {
    bench::write_archive(folder / "old.bin", kSize);
    bench::write_changed(folder / "old.bin", folder / "new.bin", bench::three_changes(kSize));
    bench::write_archive(folder / "unrelated.bin", kSize, 7);
    old_bytes = read_file(folder / "old.bin");
    new_bytes = read_file(folder / "new.bin");
    // Of the new file's size, with a byte changed in every 4 KiB: whatever ranges of it are
    // fetched, they are not the new file's.
    third_bytes = new_bytes;
    for (std::size_t i = 0; i < third_bytes.size(); i += 4096) third_bytes[i] = static_cast<char>(third_bytes[i] ^ 0x5a);
    unrelated_bytes = read_file(folder / "unrelated.bin");
    std::error_code error;
    chunks = *update::delta::index_file(folder / "new.bin", update::delta::kDefaultChunking, error);
    index = update::delta::write_index(chunks);
    blocks = *update::delta::write_blocks(folder / "new.bin", chunks, error);
  }
  TempDir folder;
  std::string old_bytes, new_bytes, third_bytes, unrelated_bytes;
  update::delta::ChunkIndex chunks;
  std::string index;
  std::string blocks;
};

const Versions& versions() {
  static const Versions made;
  return made;
}

const update::ManifestSecretKey& operator_key() {
  static const update::ManifestSecretKey key = update::ManifestSecretKey::generate();
  return key;
}

// What nginx's access log says of the requests whose address begins with `prefix`.
struct Served {
  std::uint64_t bytes = 0;
  std::vector<std::string> lines;
};
Served served(const NginxServer& nginx, std::string_view prefix, std::size_t from_line = 0) {
  Served result;
  const auto lines = nginx.log_lines();
  for (std::size_t i = from_line; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find(" " + std::string(prefix)) == std::string::npos) continue;
    unsigned status = 0;
    unsigned long long bytes = 0;
    if (std::sscanf(line.c_str(), "%u %llu", &status, &bytes) == 2) result.bytes += bytes;
    result.lines.push_back(line);
  }
  return result;
}

// The progress values among `events`.
std::vector<double> progress_values(const Events& events) {
  std::vector<double> values;
  for (const auto& event : events) {
    if (event.name == "updateProgress") values.push_back(event.value.get<double>());
  }
  return values;
}

class LargeFiles : public ::testing::Test {
 protected:
  LargeFiles() { log::use_file(temp / "launcher.log"); }
  ~LargeFiles() override { log::use_file({}); }

  void SetUp() override {
    if (!NginxServer::installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
  }

  // The site nginx serves: `file` as data/big.pak, its index and block hashes beside it; a slow
  // door (/slow/, 1 MiB/s) to the same files, and one that ignores Range (/whole/).
  std::unique_ptr<NginxServer> serve_site(const std::string& file, const std::string& rate = "1m") {
    write_file(site / kKey, file);
    write_file(site / "data/big.pak.dmci", versions().index);
    write_file(site / "data/big.pak.dmci.blocks", versions().blocks);
    auto nginx = std::make_unique<NginxServer>(
        site, temp / ("nginx-" + std::to_string(++servers_)),
        "location /slow/ { alias " + site.string() + "/; limit_rate " + rate + "; }\n" +
            "    location /whole/ { alias " + site.string() + "/; max_ranges 0; }");
    EXPECT_TRUE(nginx->running()) << nginx->failure();
    return nginx;
  }

  // The manifest for data/big.pak as the new version, at `base`, offering its index at
  // `index_address` as `index` bytes (by default the right ones) of the SHA-256 and size given
  // (by default theirs); signed when `with_key`.
  std::string manifest(const std::string& base, const std::optional<std::string>& index_address,
                       bool with_key = false, const std::optional<std::string>& named_sha = {},
                       std::optional<std::uint64_t> named_size = {}) const {
    update::SignedContent content;
    content.manifest.URL = base;
    content.manifest.Files[kKey] = zlib_crc_text(versions().new_bytes);
    content.manifest.Files["small.dat"] = zlib_crc_text("small");
    if (index_address) {
      content.manifest.Delta[kKey] = {.index = *index_address,
                                      .sha256 = named_sha.value_or(sha256_of(versions().index)),
                                      .size = named_size.value_or(versions().index.size())};
    }
    if (!with_key) return update::write_manifest(content.manifest);
    content.release = 1;
    for (const auto& [key, bytes] : {std::pair<std::string, std::string>{kKey, versions().new_bytes},
                                     std::pair<std::string, std::string>{"small.dat", "small"}}) {
      content.sha256[key] = sha256_of(bytes);
      content.size[key] = bytes.size();
    }
    return update::write_signed_manifest(content, operator_key());
  }

  std::unique_ptr<app::App> launcher(RecordingContext& events, bool with_key = false) {
    app::Endpoints endpoints = app::endpoints_for(portal.base());
    if (with_key) endpoints.manifest_key = operator_key().public_key().text();
    auto made = std::make_unique<app::App>(endpoints, net::HttpClient::Options{}, app::ReplyLimits{}, 1, temp / "state");
    made->startup(events);
    return made;
  }

  // A client folder holding `old` as data/big.pak, and small.dat as it must be.
  void install(const std::string& old) {
    fs::remove_all(install_dir);
    write_file(client_file(kKey), old);
    write_file(client_file("small.dat"), "small");
  }

  [[nodiscard]] fs::path client_file(std::string_view key) const { return fs::path(install_dir) / key; }
  [[nodiscard]] std::string log_text() const { return read_file(temp / "launcher.log"); }
  [[nodiscard]] update::ResumableNames resumable(bool with_key = false) const {
    const std::string& bytes = versions().new_bytes;
    return update::resumable_names(kKey, with_key ? update::expected_version(zlib_crc_text(bytes), sha256_of(bytes), bytes.size())
                                                  : update::expected_version(zlib_crc_text(bytes), {}, {}));
  }

  Portal portal;
  TempDir temp;
  fs::path site = temp / "site";
  const std::string install_dir = (temp / "client_files").string();
  int servers_ = 0;
};

TEST_F(LargeFiles, AStaleFileWithAnIndexIsPatchedByItsChangedBytes) {
  const auto nginx = serve_site(versions().new_bytes);
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "signed manifest" : "unsigned manifest");
    install(versions().old_bytes);
    portal.set(kManifestPath, json_reply(manifest(nginx->base(), nginx->base() + "/data/big.pak.dmci", with_key)));
    const std::size_t lines_before = nginx->log_lines().size();
    RecordingContext events;
    const auto app = launcher(events, with_key);

    EXPECT_TRUE(app->DownloadUpdates(install_dir));

    EXPECT_EQ(without_progress_within_files(events.events(), 1),
              (Events{{"updateText", "Downloading data/big.pak..."}, {"updateProgress", 100.0},
                      {"updateText", "Game is Ready!"}}));
    EXPECT_TRUE(read_file(client_file(kKey)) == versions().new_bytes) << "the new file, byte for byte";
    EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"data", kKey, "small.dat"}));
    EXPECT_EQ(app->CheckForUpdates(install_dir), std::nullopt);
    // nginx counts every byte it sent for the file, its index and its block hashes, headers too.
    const Served sent = served(*nginx, "/data/big.pak", lines_before);
    EXPECT_LT(sent.bytes, kSize / 8) << "far below the file's " << kSize << " bytes: "
                                     << testing::PrintToString(sent.lines);
    EXPECT_GT(sent.bytes, std::uint64_t{1} << 20) << "the megabyte that changed came";
    ASSERT_EQ(sent.lines.size(), 3u) << "the index, the block hashes, the ranges: " << testing::PrintToString(sent.lines);
    EXPECT_NE(sent.lines[2].find("206 "), std::string::npos) << sent.lines[2];
    EXPECT_NE(log_text().find("download of data/big.pak: patched: "), std::string::npos) << log_text();
  }
}

// The whole road: the operator's tool writes the manifest and its indexes into the portal's
// folder (--delta, signed or not), nginx serves them as they lie, and the launcher patches its old
// copy by what changed.
TEST_F(LargeFiles, WhatTheOperatorsToolPublishesPatchesTheFile) {
  const fs::path client = site / "client";
  write_file(client / kKey, versions().new_bytes);
  write_file(client / "small.dat", "small");
  const auto nginx = std::make_unique<NginxServer>(site, temp / "nginx-operator");
  ASSERT_TRUE(nginx->running()) << nginx->failure();
  const fs::path keys = DUSKMIRE_TEST_SIGNING_KEYS;
  for (const bool with_key : {false, true}) {
    SCOPED_TRACE(with_key ? "signed" : "unsigned");
    const fs::path manifest_file = site / "launcher_web_api" / "updater.php";
    fs::create_directories(manifest_file.parent_path());
    const std::string command = std::string(DUSKMIRE_MANIFEST_TOOL) + " '" + client.string() + "' --url " +
                                nginx->base() + "/client -o '" + manifest_file.string() + "' --delta" +
                                (with_key ? " --sign '" + (keys / "test.key").string() + "' --release 1" : "") +
                                " > '" + (temp / "tool.log").string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(temp / "tool.log");
    install(versions().old_bytes);
    const std::size_t lines_before = nginx->log_lines().size();
    app::Endpoints endpoints = app::endpoints_for(nginx->base());
    if (with_key) endpoints.manifest_key = read_file(keys / "test.pub");
    RecordingContext events;
    app::App app(endpoints, {}, {}, 1, temp / "state");
    app.startup(events);

    EXPECT_TRUE(app.DownloadUpdates(install_dir));
    EXPECT_EQ(events.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
    EXPECT_TRUE(read_file(client_file(kKey)) == versions().new_bytes);
    const Served sent = served(*nginx, "/", lines_before);
    EXPECT_LT(sent.bytes, kSize / 8) << testing::PrintToString(sent.lines);
    EXPECT_NE(log_text().find("download of data/big.pak: patched: "), std::string::npos) << log_text();
  }
}

// A reply that breaks the rules of range replies, sent by a server of the test's own to the
// request for the missing ranges, answering the rest right.
std::string wrong_to_ranges(const std::string& head, const std::string& wrong_kind) {
  const std::string& file = versions().new_bytes;
  const std::string size = std::to_string(file.size());
  const auto path_end = head.find(' ', 4);
  const std::string path = head.substr(4, path_end - 4);
  if (path.ends_with(".dmci")) return reply("200 OK", "", versions().index);
  if (path.ends_with(".blocks")) return reply("404 Not Found", "", "no such file");
  const auto range_at = head.find("\r\nRange: bytes=");
  if (range_at == std::string::npos) return reply("200 OK", "", file);
  unsigned long long first = 0;
  unsigned long long last = 0;
  std::sscanf(head.c_str() + range_at + 15, "%llu-%llu", &first, &last);
  const std::string span = std::to_string(first) + "-" + std::to_string(last);
  const std::string asked = file.substr(first, last - first + 1);
  if (wrong_kind == "wrong range") {
    return reply("206 Partial Content",
                 "Content-Range: bytes " + std::to_string(first + 1) + "-" + std::to_string(last + 1) + "/" + size + "\r\n",
                 file.substr(first + 1, last - first + 1));
  }
  if (wrong_kind == "wrong length") {
    return reply("206 Partial Content", "Content-Range: bytes " + span + "/" + size + "\r\n", asked.substr(1));
  }
  const std::string boundary = "3d6b6a416f9b5";
  return reply("206 Partial Content", "Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n",
               "\r\n--" + boundary + "\r\nContent-Range: bytes " + span + "/" + size + "\r\n\r\n" + asked + "\r\n--" +
                   boundary.substr(1) + "--\r\n");
}

// Each fault of the index or of the replies ends as a whole-file download or as a clear failed
// file: nothing wrong is installed, and the log says which and why.
TEST_F(LargeFiles, EveryBadIndexOrReplyEndsAsAWholeFileOrAFailedFile) {
  const auto nginx = serve_site(versions().new_bytes);
  update::delta::ChunkIndex not_adding_up = versions().chunks;
  not_adding_up.file_size += 1;
  const std::string bad_index = update::delta::write_index(not_adding_up);
  write_file(site / "data/not-adding-up.dmci", bad_index);
  write_file(site / "third/data/big.pak", versions().third_bytes);
  WrongServer wrong_range([](const std::string& head) { return wrong_to_ranges(head, "wrong range"); });
  WrongServer wrong_length([](const std::string& head) { return wrong_to_ranges(head, "wrong length"); });
  WrongServer broken_boundary([](const std::string& head) { return wrong_to_ranges(head, "broken boundary"); });
  const std::string index = nginx->base() + "/data/big.pak.dmci";
  struct Row {
    const char* name;
    std::string manifest;
    bool installed;      // the new file, whole; otherwise the old stays and the file fails
    const char* logged;  // what the log says of it
  };
  const Row rows[] = {
      {"an index whose chunks do not add up to the file",
       manifest(nginx->base(), nginx->base() + "/data/not-adding-up.dmci", false, sha256_of(bad_index), bad_index.size()),
       true, "is unreadable"},
      {"an index over its size bound", manifest(nginx->base(), index, false, {}, versions().index.size() - 1), true,
       "is over its bound"},
      {"an index the manifest does not name", manifest(nginx->base(), index, false, sha256_of("another index")), true,
       "is not the one the manifest names"},
      {"an index the signed manifest does not name", manifest(nginx->base(), index, true, sha256_of("another index")),
       true, "is not the one the manifest names"},
      {"no index at its address", manifest(nginx->base(), nginx->base() + "/data/missing.dmci"), true, "got status 404"},
      {"a range reply with the wrong range", manifest(wrong_range.base(), wrong_range.base() + "/data/big.pak.dmci"), true,
       "not among the ranges asked"},
      {"a range reply with the wrong length", manifest(wrong_length.base(), wrong_length.base() + "/data/big.pak.dmci"),
       true, "fetching the whole file"},
      {"a multipart reply with a broken boundary",
       manifest(broken_boundary.base(), broken_boundary.base() + "/data/big.pak.dmci"), true, "fetching the whole file"},
      {"a 200 to the Range request", manifest(nginx->base() + "/whole", index), true, "the server sent the whole file"},
      {"a server whose file changed between index and fetch", manifest(nginx->base() + "/third", index), false,
       "the whole file has the CRC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool with_key = std::string_view(row.name).find("signed") != std::string_view::npos;
    install(versions().old_bytes);
    write_file(temp / "launcher.log", "");
    portal.set(kManifestPath, json_reply(row.manifest));
    RecordingContext events;
    const auto app = launcher(events, with_key);

    EXPECT_TRUE(app->DownloadUpdates(install_dir));
    const std::string log = log_text();
    if (row.installed) {
      EXPECT_TRUE(read_file(client_file(kKey)) == versions().new_bytes) << "the new file, byte for byte";
      EXPECT_EQ(events.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
      EXPECT_NE(log.find("download of data/big.pak: fetched whole: "), std::string::npos) << log;
    } else {
      EXPECT_TRUE(read_file(client_file(kKey)) == versions().old_bytes) << "the old file stays";
      EXPECT_EQ(events.events().back(),
                (RecordedEvent{"updateError", "Failed to download 1 of 1 file. Please try again."}));
      EXPECT_NE(log.find("download of data/big.pak failed: GET "), std::string::npos) << log;
    }
    EXPECT_NE(log.find(row.logged), std::string::npos) << "the log says why: " << log;
    EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"data", kKey, "small.dat"})) << "nothing else is left";
  }
}

// Cut midway (the launcher closed), a transfer leaves what came in the file's resumable temporary
// with the server's validator beside it; the next run asks for the rest only, with If-Range, and
// ends with the new file. Whole (no index) and patched from an old copy that has nothing in
// common with the new file (so that most of it is fetched, by Range).
TEST_F(LargeFiles, ATransferCutInOneRunGoesOnInTheNext) {
  const auto nginx = serve_site(versions().new_bytes);
  struct Row {
    const char* name;
    std::optional<std::string> old;
    bool indexed;
  };
  const Row rows[] = {{"the whole file", std::nullopt, false}, {"patched", versions().unrelated_bytes, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(install_dir);
    write_file(client_file("small.dat"), "small");
    if (row.old) write_file(client_file(kKey), *row.old);
    const auto index_at = [&](const std::string& base) {
      return row.indexed ? std::optional(base + "/data/big.pak.dmci") : std::nullopt;
    };
    // The first run through the slow door, stopped once a few megabytes are in.
    portal.set(kManifestPath, json_reply(manifest(nginx->base() + "/slow", index_at(nginx->base() + "/slow"))));
    RecordingContext first_events;
    const auto first = launcher(first_events);
    auto running = std::async(std::launch::async, [&] { return first->DownloadUpdates(install_dir); });
    const fs::path part = client_file(resumable().part.string());
    EXPECT_TRUE(eventually([&] {
      std::error_code ignored;
      return fs::file_size(part, ignored) >= (std::uint64_t{3} << 20) && !ignored;
    })) << "waited for 3 MiB in " << part << "; the folder holds " << testing::PrintToString(list_tree(install_dir));
    first->abandon_work();
    {
      const Watchdog watchdog("the abandoned download to return");
      EXPECT_TRUE(running.get());
    }
    const std::string kept = read_file(part);
    ASSERT_GE(kept.size(), std::size_t{3} << 20);
    ASSERT_LT(kept.size(), versions().new_bytes.size());
    EXPECT_TRUE(versions().new_bytes.starts_with(kept)) << "what came is the new file's start";
    EXPECT_TRUE(fs::exists(client_file(resumable().record.string())));
    if (row.old) EXPECT_TRUE(read_file(client_file(kKey)) == *row.old) << "the old file is as it was";

    // The next run, through the open door to the same files.
    const std::size_t lines_before = nginx->log_lines().size();
    portal.set(kManifestPath, json_reply(manifest(nginx->base(), index_at(nginx->base()))));
    RecordingContext next_events;
    const auto next = launcher(next_events);
    EXPECT_TRUE(next->DownloadUpdates(install_dir));
    EXPECT_EQ(next_events.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
    EXPECT_TRUE(read_file(client_file(kKey)) == versions().new_bytes);
    EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"data", kKey, "small.dat"}));
    const Served sent = served(*nginx, "/data/big.pak", lines_before);
    const std::uint64_t remaining = kSize + (512 << 10) - kept.size();  // the insertion makes it longer
    EXPECT_LE(sent.bytes, remaining + remaining / 10) << "at most 1.1 times the rest: " << testing::PrintToString(sent.lines);
    ASSERT_FALSE(sent.lines.empty());
    const std::string& ranges = sent.lines.back();
    EXPECT_NE(ranges.find("206 "), std::string::npos) << ranges;
    // nginx logs a header that was not sent as "-".
    EXPECT_EQ(ranges.find("\"-\" /data"), std::string::npos) << "sent with If-Range: " << ranges;
    if (!row.indexed) EXPECT_NE(ranges.find("\"bytes=" + std::to_string(kept.size()) + "-\""), std::string::npos) << ranges;
  }
}

// A resumable temporary that no longer fits is dropped, and the file still ends right: the
// server's file changed (another validator), or what was kept fails the whole file's check.
TEST_F(LargeFiles, ATemporaryThatNoLongerFitsIsDropped) {
  const auto nginx = serve_site(versions().new_bytes);
  struct Row {
    const char* name;
    std::string kept;       // what an earlier run left
    std::string validator;  // and wrote down beside it
    const char* logged;
    std::size_t requests;  // for the file
  };
  const std::string& bytes = versions().new_bytes;
  std::string corrupt = bytes.substr(0, 4 << 20);
  corrupt[1000] = static_cast<char>(corrupt[1000] ^ 0x55);
  const Row rows[] = {
      {"the server's file changed since", bytes.substr(0, 4 << 20), "\"5f3a0000-1000000\"",
       "the server sent the whole file again (HTTP status 200)", 1},
      {"what was kept is not the file's start", corrupt, "", "failed its check", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    install(versions().old_bytes);
    write_file(client_file(resumable().part.string()), row.kept);
    write_file(client_file(resumable().record.string()),
               "duskmire-resume 1\nversion " + update::expected_version(zlib_crc_text(bytes), {}, {}) +
                   "\nvalidator " + row.validator + "\nlength " + std::to_string(row.kept.size()) + "\ncomplete 0\n");
    portal.set(kManifestPath, json_reply(manifest(nginx->base(), std::nullopt)));
    write_file(temp / "launcher.log", "");
    const std::size_t lines_before = nginx->log_lines().size();
    RecordingContext events;
    const auto app = launcher(events);
    EXPECT_TRUE(app->DownloadUpdates(install_dir));
    EXPECT_EQ(events.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
    EXPECT_TRUE(read_file(client_file(kKey)) == bytes);
    EXPECT_EQ(served(*nginx, "/data/big.pak", lines_before).lines.size(), row.requests);
    EXPECT_NE(log_text().find("going on after the " + std::to_string(row.kept.size()) + " bytes"), std::string::npos)
        << log_text();
    EXPECT_NE(log_text().find(row.logged), std::string::npos) << log_text();
    EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"data", kKey, "small.dat"}));
  }
}

// A reply to the request for the rest of a file that does not go on from the temporary's end is
// not written into it: the file is asked for again, whole. Signed, so that a body written at the
// wrong place could not even be checked: it would run past the signed size.
TEST_F(LargeFiles, AReplyThatDoesNotContinueTheTemporaryIsNotWrittenIntoIt) {
  const std::string& bytes = versions().new_bytes;
  const std::uint64_t kept = 4 << 20;
  const std::string size = std::to_string(bytes.size());
  const std::string last = std::to_string(bytes.size() - 1);
  const std::string rest = bytes.substr(kept);
  const std::string boundary = "3d6b6a416f9b5";
  struct Row {
    const char* name;
    std::string wrong;  // the reply to "Range: bytes=<kept>-"
    std::string logged;
  };
  const Row rows[] = {
      {"the whole file as a part", reply("206 Partial Content", "Content-Range: bytes 0-" + last + "/" + size + "\r\n", bytes),
       "its partial reply begins at 0, not at " + std::to_string(kept)},
      {"a part that stops short of the end",
       reply("206 Partial Content",
             "Content-Range: bytes " + std::to_string(kept) + "-" + std::to_string(bytes.size() - 2) + "/" + size + "\r\n",
             rest.substr(0, rest.size() - 1)),
       "does not run to the file's end"},
      {"a file of another size",
       reply("206 Partial Content",
             "Content-Range: bytes " + std::to_string(kept) + "-" + last + "/" + std::to_string(bytes.size() + 1) + "\r\n",
             rest),
       "its partial reply does not run to the file's end"},
      {"several parts",
       reply("206 Partial Content", "Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n",
             "\r\n--" + boundary + "\r\nContent-Range: bytes " + std::to_string(kept) + "-" + last + "/" + size +
                 "\r\n\r\n" + rest + "\r\n--" + boundary + "--\r\n"),
       "its partial reply has no usable Content-Range"},
      {"not satisfiable", reply("416 Range Not Satisfiable", "Content-Range: bytes */" + size + "\r\n", ""),
       "the server cannot go on after"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WrongServer server([&](const std::string& head) {
      return head.find("\r\nRange:") != std::string::npos ? row.wrong : reply("200 OK", "", bytes);
    });
    install(versions().old_bytes);
    const auto names = resumable(true);
    write_file(client_file(names.part.string()), bytes.substr(0, kept));
    write_file(client_file(names.record.string()),
               "duskmire-resume 1\nversion " + update::expected_version(zlib_crc_text(bytes), sha256_of(bytes), bytes.size()) +
                   "\nvalidator \nlength " + std::to_string(kept) + "\ncomplete 0\n");
    portal.set(kManifestPath, json_reply(manifest(server.base(), std::nullopt, true)));
    write_file(temp / "launcher.log", "");
    RecordingContext events;
    const auto app = launcher(events, true);
    EXPECT_TRUE(app->DownloadUpdates(install_dir));
    EXPECT_EQ(events.events().back(), (RecordedEvent{"updateText", "Game is Ready!"})) << log_text();
    EXPECT_TRUE(read_file(client_file(kKey)) == bytes);
    EXPECT_NE(log_text().find(row.logged), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("; the whole file is fetched"), std::string::npos) << log_text();
    EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"data", kKey, "small.dat"}));
  }
}

// Before a download goes on from its resumable temporaries, those that no longer fit go: of
// another version of the file, of a key that is no longer stale or no longer listed. A current
// one stays, and so does one that another launcher holds, whatever its version. After a failed
// check nothing is known, and all of them stay.
TEST_F(LargeFiles, TheCleanupKeepsACurrentResumableTemporaryAndDropsOnesThatNoLongerFit) {
  const std::string& bytes = versions().new_bytes;
  const auto names_of = [](const std::string& key, const std::string& content) {
    return update::resumable_names(update::path_from_utf8(key), update::expected_version(zlib_crc_text(content), {}, {}));
  };
  const auto leave = [&](const update::ResumableNames& names, const std::string& content) {
    write_file(client_file(names.part.string()), content.substr(0, 1000));
    write_file(client_file(names.record.string()),
               "duskmire-resume 1\nversion " + update::expected_version(zlib_crc_text(bytes), {}, {}) +
                   "\nvalidator \nlength 1000\ncomplete 0\n");
  };
  install(versions().old_bytes);
  const auto current = resumable();
  const auto older_version = names_of(kKey, versions().old_bytes);
  const auto not_stale = names_of("small.dat", "small");
  const auto not_listed = names_of("data/gone.pak", "gone");
  const auto held_elsewhere = names_of(kKey, versions().third_bytes);
  for (const auto& names : {current, older_version, not_stale, not_listed, held_elsewhere}) leave(names, bytes);
  const auto all = list_tree(install_dir);
  // Another launcher's download of another version, at work on it now.
  std::error_code error;
  const auto other_folder = update::native::ClientFolder::open(install_dir, error);
  ASSERT_FALSE(error) << error.message();
  update::native::TemporaryClaim other_launcher = other_folder.claim(held_elsewhere.part, false, error);
  ASSERT_TRUE(other_launcher.held()) << error.message();

  // The check fails: nothing is touched.
  portal.set(kManifestPath, text_reply("<html>502 Bad Gateway</html>", 502));
  RecordingContext failed_events;
  EXPECT_TRUE(launcher(failed_events)->DownloadUpdates(install_dir));
  EXPECT_EQ(list_tree(install_dir), all);

  // The file itself is not to be had: the download ends without touching the current temporary.
  portal.set(kManifestPath, json_reply(manifest(portal.url("/nothing-here"), std::nullopt)));
  RecordingContext events;
  EXPECT_TRUE(launcher(events)->DownloadUpdates(install_dir));
  std::vector<std::string> expected = {"data", kKey, "small.dat"};
  for (const auto& names : {current, held_elsewhere}) {
    expected.push_back(names.part.generic_string());
    expected.push_back(names.record.generic_string());
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_tree(install_dir), expected) << log_text();
  EXPECT_EQ(read_file(client_file(current.part.string())), bytes.substr(0, 1000)) << "the current one as it was";

  // Let go by the other launcher, it goes at the next download.
  other_launcher.release();
  RecordingContext later_events;
  EXPECT_TRUE(launcher(later_events)->DownloadUpdates(install_dir));
  expected = {"data", kKey, current.part.generic_string(), current.record.generic_string(), "small.dat"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(list_tree(install_dir), expected);
}

// During one large file the progress moves with its bytes, within the file's share: forward
// only, never as far as the file's end before it ends, exactly k / n x 100 at each file's end,
// and no more often than every 100 ms or 0.5 points.
TEST_F(LargeFiles, ProgressMovesWithinALargeFile) {
  const auto nginx = serve_site(versions().new_bytes, "4m");
  write_file(site / "a.dat", "first");
  write_file(site / "z.dat", "last");
  fs::remove_all(install_dir);
  update::ManifestResponse listed;
  listed.URL = nginx->base() + "/slow";
  listed.Files = {{"a.dat", zlib_crc_text("first")}, {kKey, zlib_crc_text(versions().new_bytes)},
                  {"z.dat", zlib_crc_text("last")}};
  portal.set(kManifestPath, json_reply(update::write_manifest(listed)));
  RecordingContext events;
  const auto app = launcher(events);

  EXPECT_TRUE(app->DownloadUpdates(install_dir));

  const Events all = events.events();
  EXPECT_EQ(without_progress_within_files(all, 3),
            (Events{{"updateText", "Downloading a.dat..."}, {"updateProgress", 1.0 / 3.0 * 100.0},
                    {"updateText", "Downloading data/big.pak..."}, {"updateProgress", 2.0 / 3.0 * 100.0},
                    {"updateText", "Downloading z.dat..."}, {"updateProgress", 100.0},
                    {"updateText", "Game is Ready!"}}));
  std::vector<RecordedEvent> within;
  bool inside = false;
  for (const auto& event : all) {
    if (event.name == "updateText") inside = event.value == "Downloading data/big.pak...";
    if (inside && event.name == "updateProgress" && event.value.get<double>() < 2.0 / 3.0 * 100.0) {
      within.push_back(event);
    }
  }
  EXPECT_GE(within.size(), 5u) << "the bar moves during the 4 s the file takes";
  const std::vector<double> values = progress_values(all);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << testing::PrintToString(values);
  for (std::size_t i = 0; i < within.size(); ++i) {
    const double value = within[i].value.get<double>();
    EXPECT_GT(value, 1.0 / 3.0 * 100.0);
    EXPECT_LT(value, 2.0 / 3.0 * 100.0);
    if (i > 0) {
      EXPECT_GE(value - within[i - 1].value.get<double>(), 0.5);
      EXPECT_GE(within[i].at - within[i - 1].at, std::chrono::milliseconds(100));
    }
  }
  EXPECT_LE(within.size(), static_cast<std::size_t>(1.0 / 3.0 * 100.0 / 0.5)) << "at most one value per half point";
}

// Named for the concurrency tests, which also run under ThreadSanitizer.
class LargeFilesConcurrency : public LargeFiles {};

// Two launchers on one client folder at once: one writes the file's resumable temporary, the
// other finds it claimed and uses a temporary file of its own; both end with the new file, and
// nothing is left.
TEST_F(LargeFilesConcurrency, TwoLaunchersDownloadingOneFileAtOnceBothEndRight) {
  const auto nginx = serve_site(versions().new_bytes, "8m");
  install(versions().old_bytes);
  portal.set(kManifestPath, json_reply(manifest(nginx->base() + "/slow", std::nullopt)));
  RecordingContext first_events;
  RecordingContext second_events;
  const auto first = launcher(first_events);
  const auto second = launcher(second_events);
  auto one = std::async(std::launch::async, [&] { return first->DownloadUpdates(install_dir); });
  auto other = std::async(std::launch::async, [&] { return second->DownloadUpdates(install_dir); });
  {
    const Watchdog watchdog("both downloads to end");
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(other.get());
  }
  EXPECT_EQ(first_events.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_EQ(second_events.events().back(), (RecordedEvent{"updateText", "Game is Ready!"}));
  EXPECT_TRUE(read_file(client_file(kKey)) == versions().new_bytes);
  EXPECT_EQ(list_tree(install_dir), (std::vector<std::string>{"data", kKey, "small.dat"}));
  EXPECT_NE(log_text().find("another download holds its resumable temporary file"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace duskmire::test_support
