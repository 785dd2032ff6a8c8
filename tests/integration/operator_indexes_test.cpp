// The operator's chunk indexes as a launcher meets them: the real tool writes the manifest and
// its delta folder into the portal's folder, nginx serves that folder as it lies, and the engine
// follows each "delta" entry from the manifest's own address to the index, its SHA-256 and size,
// its block hashes beside it, and brings an older copy of the file up to date with them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "bench/synthetic_archive.hpp"
#include "log/launcher_log.hpp"
#include "net/http_client.hpp"
#include "support/files.hpp"
#include "support/nginx_server.hpp"
#include "update/address.hpp"
#include "update/delta_apply.hpp"
#include "update/manifest.hpp"
#include "update/manifest_signature.hpp"
#include "update/sha256.hpp"

namespace duskmire::update {
namespace {

namespace fs = std::filesystem;
using test_support::NginxServer;
using test_support::read_file;
using test_support::TempDir;

constexpr std::uint64_t kArchiveSize = std::uint64_t{4} << 20;

int run_tool(const std::string& arguments, std::string& output) {
  const std::string command = std::string(DUSKMIRE_MANIFEST_TOOL) + " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  while (const std::size_t count = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, count);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

TEST(OperatorIndexes, PublishedAsTheyLieTheyBringAnOlderCopyUpToDate) {
  if (!NginxServer::installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
  const TempDir folder;
  log::use_file(folder / "launcher.log");
  // The portal's folder: the manifest where the launcher asks for it, the client below "client".
  const fs::path site = folder / "site";
  const fs::path client = site / "client";
  fs::create_directories(client / "data");
  bench::write_archive(folder / "old.pak", kArchiveSize);
  bench::write_changed(folder / "old.pak", client / "data" / "big.pak", bench::three_changes(kArchiveSize));
  test_support::write_file(client / "init.lua", "print('hello')\n");
  NginxServer nginx(site, folder / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  const std::string updater = nginx.base() + "/launcher_web_api/updater.php";
  const std::string secret = quoted(fs::path(DUSKMIRE_TEST_SIGNING_KEYS) / "test.key");
  const auto keys = ManifestKey::parse_list(read_file(fs::path(DUSKMIRE_TEST_SIGNING_KEYS) / "test.pub"));
  ASSERT_TRUE(keys);

  for (const bool signing : {false, true}) {
    SCOPED_TRACE(signing ? "signed" : "unsigned");
    const fs::path manifest_file = site / "launcher_web_api" / "updater.php";
    fs::create_directories(manifest_file.parent_path());
    std::string output;
    ASSERT_EQ(run_tool(quoted(client) + " --url " + nginx.base() + "/client -o " + quoted(manifest_file) + " --delta" +
                           (signing ? " --sign " + secret + " --release 1" : std::string()),
                       output),
              0)
        << output;

    // What a launcher reads: with a key, only what the key signed.
    net::HttpClient http;
    const auto body = http.get_text(updater);
    ASSERT_TRUE(body.outcome.ok()) << body.outcome.error;
    ManifestResponse manifest;
    if (signing) {
      const auto reading = read_signed_manifest(body.body, *keys);
      ASSERT_EQ(reading.trust, ManifestTrust::signed_by_key) << reading.problem;
      manifest = reading.content.manifest;
    } else {
      const auto reading = read_manifest(body.body);
      ASSERT_TRUE(reading.readable) << reading.problem;
      manifest = reading.manifest;
    }
    ASSERT_EQ(manifest.Delta.size(), 1u) << body.body;
    const DeltaEntry& entry = manifest.Delta.at("data/big.pak");
    const auto index_address = resolve_reference(updater, entry.index);
    ASSERT_TRUE(index_address) << entry.index;
    EXPECT_EQ(*index_address, nginx.base() + "/launcher_web_api/updater.php.delta/data/big.pak.dmci");
    const auto fetched = delta::fetch_index(http, *index_address, entry.sha256, entry.size);
    ASSERT_TRUE(fetched.index) << fetched.error;
    EXPECT_EQ(fetched.bytes, entry.size);

    const std::string expected = read_file(client / "data" / "big.pak");
    const fs::path temporary = folder / ".big.pak.part";
    fs::remove(temporary);
    std::error_code error;
    delta::AssemblyFile assembly = delta::AssemblyFile::open(temporary, error);
    ASSERT_FALSE(error) << error.message();
    const delta::ApplyResult result = delta::apply_delta(
        http, *fetched.index,
        {.address = manifest.URL + "/data/big.pak",
         .crc = manifest.Files.at("data/big.pak"),
         .sha256 = hex_text(Sha256::of({reinterpret_cast<const unsigned char*>(expected.data()), expected.size()})),
         .size = expected.size(),
         .old_file = folder / "old.pak",
         .blocks_address = *index_address + ".blocks",
         .validator = {}},
        assembly);
    EXPECT_FALSE(assembly.close());
    ASSERT_EQ(result.outcome, delta::ApplyOutcome::assembled) << result.error;
    EXPECT_TRUE(read_file(temporary) == expected) << "the file came right";
    EXPECT_GT(result.kept, expected.size() * 3 / 4) << "from the old copy";
    EXPECT_EQ(result.requests, 2u) << "the block hashes and the ranges";
    const std::string log = read_file(folder / "launcher.log");
    EXPECT_EQ(log.find("do not have the index's digest"), std::string::npos) << "the operator's block hashes are right: "
                                                                             << log;
  }
  log::use_file({});
}

}  // namespace
}  // namespace duskmire::update
