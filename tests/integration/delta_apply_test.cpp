// The delta engine against real nginx on loopback and real files: both changes of a generated
// archive end with the right bytes, an interrupted assembly goes on where it stopped, and every
// bad reply (from nginx as configured, or from a small server of the test's own that answers
// wrongly on purpose) ends as a clear failure or as a whole-file download, never as a wrong file.
#include "update/delta_apply.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "bench/synthetic_archive.hpp"
#include "log/launcher_log.hpp"
#include "net/http_client.hpp"
#include "support/files.hpp"
#include "support/nginx_server.hpp"
#include "support/wrong_server.hpp"
#include "update/file_hash.hpp"
#include "update/sha256.hpp"

namespace duskmire::update::delta {
namespace {

namespace fs = std::filesystem;
using test_support::NginxServer;
using test_support::read_file;
using test_support::TempDir;
using test_support::WrongServer;
using test_support::reply;

constexpr std::uint64_t kArchiveSize = std::uint64_t{6} << 20;

std::string crc_of(std::string_view bytes) {
  return crc_text(crc32_update(0, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
}

// The archive, its two changed versions and their indexes, made once for every test here.
struct Archive {
  Archive() {
    bench::write_archive(folder / "old.bin", kArchiveSize);
    fs::create_directories(site);
    const auto edits = [](const std::string& name) {
      return name == "three" ? bench::three_changes(kArchiveSize) : bench::scattered_changes(kArchiveSize, 16 << 10, 4);
    };
    for (const std::string name : {"three", "scattered"}) {
      bench::write_changed(folder / "old.bin", site / (name + ".bin"), edits(name));
      std::error_code error;
      index[name] = *index_file(site / (name + ".bin"), kDefaultChunking, error);
      test_support::write_file(site / (name + ".bin.dmci"), write_index(index[name]));
      test_support::write_file(site / (name + ".bin.dmci.blocks"), *write_blocks(site / (name + ".bin"), index[name], error));
      bytes[name] = read_file(site / (name + ".bin"));
    }
    // The scattered version changed once more, to the same size: a file that is not its index's.
    bench::write_changed(folder / "old.bin", site / "other.bin", bench::scattered_changes(kArchiveSize, 16 << 10, 4, 8), 5);
  }
  TempDir folder;
  fs::path site = folder / "site";
  std::map<std::string, ChunkIndex> index;
  std::map<std::string, std::string> bytes;
};

const Archive& archive() {
  static const Archive made;
  return made;
}

class DeltaApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NginxServer::installed()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs nginx-light)";
    log::use_file(folder_ / "launcher.log");
  }
  void TearDown() override { log::use_file({}); }

  // A request for `name` as the manifest would describe it, with the old archive as the old copy.
  ApplyRequest request_for(const std::string& base, const std::string& name, bool with_blocks = true) const {
    const std::string& bytes = archive().bytes.at(name);
    return {.address = base + "/" + name + ".bin",
            .crc = crc_of(bytes),
            .sha256 = hex_text(Sha256::of({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()})),
            .size = bytes.size(),
            .old_file = archive().folder / "old.bin",
            .blocks_address = with_blocks ? base + "/" + name + ".bin.dmci.blocks" : "",
            .validator = {}};
  }

  ApplyResult apply(const ChunkIndex& index, const ApplyRequest& request, const ApplyOptions& options = {}) {
    std::error_code error;
    AssemblyFile temporary = AssemblyFile::open(temporary_path_, error);
    EXPECT_FALSE(error) << error.message();
    ApplyResult result = apply_delta(http_, index, request, temporary, options);
    EXPECT_FALSE(temporary.close());
    return result;
  }

  [[nodiscard]] std::string assembled() const { return read_file(temporary_path_); }
  [[nodiscard]] std::string logged() const { return read_file(folder_ / "launcher.log"); }

  TempDir folder_;
  fs::path temporary_path_ = folder_ / ".duskmire-delta.part";
  net::HttpClient http_;
};

TEST_F(DeltaApplyTest, BringsBothChangesToTheRightBytes) {
  NginxServer nginx(archive().site, folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  for (const std::string name : {"three", "scattered"}) {
    for (const bool with_blocks : {true, false}) {
      SCOPED_TRACE(name + (with_blocks ? " with block hashes" : " with whole chunks"));
      fs::remove(temporary_path_);
      std::uint64_t last_done = 0;
      bool forward = true;
      ApplyOptions options;
      options.progress = [&](std::uint64_t done, std::uint64_t total) {
        forward = forward && done >= last_done && total == archive().bytes.at(name).size();
        last_done = done;
      };
      const ApplyResult result = apply(archive().index.at(name), request_for(nginx.base(), name, with_blocks), options);
      ASSERT_EQ(result.outcome, ApplyOutcome::assembled) << result.error;
      EXPECT_TRUE(assembled() == archive().bytes.at(name)) << "the assembled file is the new file, byte for byte";
      const std::uint64_t size = archive().bytes.at(name).size();
      EXPECT_GT(result.kept, size * 3 / 4);
      EXPECT_LT(result.fetched, size / 4);
      EXPECT_EQ(result.written, size) << "each byte of the new file written once";
      EXPECT_EQ(result.temporary_read, 0u) << "nothing read back";
      EXPECT_TRUE(forward) << "progress only moves forward";
      EXPECT_EQ(last_done, size);
      EXPECT_EQ(result.requests, with_blocks ? 2u : 1u) << "every range in one request, and the block hashes in one";
    }
  }
}

// The .blocks file is not signed; the index's digests are. A forger's block hashes that would take
// the old file's bytes where the new file differs (those of the old file at the same offsets) are
// refused group by group: those chunks come whole, the file comes right as a delta, and the log
// says so. Groups the forger left alone are still used.
TEST_F(DeltaApplyTest, RefusesForgedBlockHashesAndStillAssemblesTheRightFile) {
  const ChunkIndex& index = archive().index.at("three");
  const std::string old_bytes = read_file(archive().folder / "old.bin");
  std::error_code error;
  const std::string real = *write_blocks(archive().site / "three.bin", index, error);
  const std::vector<std::uint64_t> first = first_blocks(index);
  const std::size_t forged_groups = (index.chunks.size() + kDefaultChunksPerDigest - 1) / kDefaultChunksPerDigest / 2;
  std::string forged = real;
  std::uint64_t offset = 0;
  for (std::size_t c = 0; c < index.chunks.size(); offset += index.chunks[c++].length) {
    if (c / kDefaultChunksPerDigest >= forged_groups) break;  // the second half as the operator made it
    for (std::uint64_t k = first[c]; k < first[c + 1]; ++k) {
      const std::uint64_t at = offset + (k - first[c]) * kDefaultBlockSize;
      const std::size_t length = std::min<std::uint64_t>(kDefaultBlockSize, offset + index.chunks[c].length - at);
      if (at + length > old_bytes.size()) continue;
      const std::uint32_t hash =
          block_hash({reinterpret_cast<const unsigned char*>(old_bytes.data() + at), length}, kDefaultBlockHashBytes);
      for (unsigned b = 0; b < kDefaultBlockHashBytes; ++b) {
        forged[kBlocksHeaderSize + k * kDefaultBlockHashBytes + b] = static_cast<char>(hash >> (8 * (3 - b)));
      }
    }
  }
  ASSERT_NE(forged, real);
  const fs::path site = folder_ / "forged-site";
  fs::create_directories(site);
  fs::copy_file(archive().site / "three.bin", site / "three.bin");
  test_support::write_file(site / "three.bin.dmci.blocks", forged);
  NginxServer nginx(site, folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();

  const ApplyResult result = apply(index, request_for(nginx.base(), "three"));
  ASSERT_EQ(result.outcome, ApplyOutcome::assembled) << result.error << "\n" << logged();
  EXPECT_TRUE(assembled() == archive().bytes.at("three")) << "the assembled file is the new file, byte for byte";
  EXPECT_EQ(result.requests, 2u) << "the block hashes, then the ranges: no second try, no whole download";
  EXPECT_NE(logged().find("do not have the index's digest (the first: chunks "), std::string::npos) << logged();
  EXPECT_NE(logged().find("); those chunks are fetched whole"), std::string::npos) << logged();
  EXPECT_NE(logged().find("three.bin.dmci.blocks"), std::string::npos) << "the log names the file: " << logged();

  // The operator's own block hashes beside the same file, and none at all: the forgery cost bytes,
  // only those of the refused groups' chunks; the change in the untouched half went block by block.
  test_support::write_file(site / "three.bin.dmci.blocks", real);
  fs::remove(temporary_path_);
  const ApplyResult honest = apply(index, request_for(nginx.base(), "three"));
  ASSERT_EQ(honest.outcome, ApplyOutcome::assembled) << honest.error;
  fs::remove(temporary_path_);
  const ApplyResult whole_chunks = apply(index, request_for(nginx.base(), "three", false));
  ASSERT_EQ(whole_chunks.outcome, ApplyOutcome::assembled) << whole_chunks.error;
  // Block hashes that no digest vouches for, in an index made without them, are not even fetched.
  ChunkIndex without_digests = index;
  without_digests.chunks_per_digest = 0;
  without_digests.block_digests.clear();
  fs::remove(temporary_path_);
  const ApplyResult unvouched = apply(without_digests, request_for(nginx.base(), "three"));
  ASSERT_EQ(unvouched.outcome, ApplyOutcome::assembled) << unvouched.error;
  EXPECT_TRUE(assembled() == archive().bytes.at("three"));
  EXPECT_EQ(unvouched.requests, 1u) << "the ranges alone";
  EXPECT_GT(result.fetched, honest.fetched);
  EXPECT_LT(result.fetched, whole_chunks.fetched) << "the groups the forger left alone were still used";
}

TEST_F(DeltaApplyTest, FetchesTheWholeFileByRangeWithoutAnOldCopy) {
  NginxServer nginx(archive().site, folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  for (const std::optional<fs::path>& old : {std::optional<fs::path>(), std::optional(folder_ / "missing.bin")}) {
    fs::remove(temporary_path_);
    ApplyRequest request = request_for(nginx.base(), "three");
    request.old_file = old;
    const ApplyResult result = apply(archive().index.at("three"), request);
    ASSERT_EQ(result.outcome, ApplyOutcome::assembled) << result.error;
    EXPECT_TRUE(assembled() == archive().bytes.at("three"));
    EXPECT_EQ(result.kept, 0u);
    EXPECT_EQ(result.requests, 1u);
    EXPECT_FALSE(result.validator.empty()) << "nginx's ETag, for a later run's If-Range";
  }
}

// A transfer cut midway leaves a prefix of the new file; the next run checks it against the
// index, asks for the rest with Range and If-Range, and ends with the right file.
TEST_F(DeltaApplyTest, GoesOnFromAnInterruptedAssembly) {
  NginxServer nginx(archive().site, folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  const std::string& expected = archive().bytes.at("three");
  ApplyRequest request = request_for(nginx.base(), "three");
  request.old_file.reset();
  std::stop_source cut;
  ApplyOptions first;
  first.stop = cut.get_token();
  first.progress = [&](std::uint64_t done, std::uint64_t total) {
    if (done * 2 >= total) cut.request_stop();
  };
  const ApplyResult stopped = apply(archive().index.at("three"), request, first);
  ASSERT_EQ(stopped.outcome, ApplyOutcome::failed);
  EXPECT_NE(stopped.error.find("stopped"), std::string::npos) << stopped.error;
  const std::string prefix = assembled();
  ASSERT_GE(prefix.size(), expected.size() / 2);
  ASSERT_LT(prefix.size(), expected.size());
  EXPECT_TRUE(expected.starts_with(prefix)) << "the temporary file holds a prefix of the new file";

  request.validator = stopped.validator;
  const ApplyResult resumed = apply(archive().index.at("three"), request);
  ASSERT_EQ(resumed.outcome, ApplyOutcome::assembled) << resumed.error;
  EXPECT_TRUE(assembled() == expected);
  EXPECT_GT(resumed.resumed, prefix.size() - kDefaultChunking.max_size);
  EXPECT_LE(resumed.resumed, prefix.size());
  EXPECT_LE(resumed.fetched, expected.size() - resumed.resumed) << "only the rest is fetched";
  const std::string last = nginx.log_lines().back();
  EXPECT_NE(last.find("\"bytes=" + std::to_string(resumed.resumed) + "-"), std::string::npos) << last;
  // nginx writes the quotes of an ETag as \x22.
  std::string validator = stopped.validator;
  std::erase(validator, '"');
  EXPECT_NE(last.find(validator), std::string::npos) << "sent with If-Range: " << last;
}

TEST_F(DeltaApplyTest, DropsATemporaryThatNoLongerFits) {
  NginxServer nginx(archive().site, folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  // What another version's interrupted download left: the start of the other change.
  test_support::write_file(temporary_path_, archive().bytes.at("scattered").substr(0, 2 << 20));
  const ApplyResult result = apply(archive().index.at("three"), request_for(nginx.base(), "three"));
  ASSERT_EQ(result.outcome, ApplyOutcome::assembled) << result.error;
  EXPECT_TRUE(assembled() == archive().bytes.at("three"));
  EXPECT_LT(result.resumed, std::uint64_t{2} << 20) << "what differs from the new file is dropped";
  // A prefix that differs from its first chunk on is dropped whole.
  test_support::write_file(temporary_path_, std::string(100000, 'x'));
  const ApplyResult garbage = apply(archive().index.at("three"), request_for(nginx.base(), "three"));
  ASSERT_EQ(garbage.outcome, ApplyOutcome::assembled) << garbage.error;
  EXPECT_EQ(garbage.resumed, 0u);
  EXPECT_TRUE(assembled() == archive().bytes.at("three"));
  EXPECT_NE(logged().find("dropped"), std::string::npos) << logged();
}

// A 200 to a Range request: nginx told to ignore Range, or an If-Range validator that no longer
// holds. The body is the whole file, and becomes it.
TEST_F(DeltaApplyTest, TakesTheWholeFileWhenTheServerSendsItWhole) {
  {
    NginxServer ignoring(archive().site, folder_ / "nginx-ignoring", "max_ranges 0;");
    ASSERT_TRUE(ignoring.running()) << ignoring.failure();
    fs::remove(temporary_path_);
    const ApplyResult result = apply(archive().index.at("scattered"), request_for(ignoring.base(), "scattered", false));
    ASSERT_EQ(result.outcome, ApplyOutcome::fetched_whole) << result.error;
    EXPECT_TRUE(assembled() == archive().bytes.at("scattered"));
    EXPECT_EQ(result.requests, 1u);
  }
  NginxServer nginx(archive().site, folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  test_support::write_file(temporary_path_, archive().bytes.at("three").substr(0, 3 << 20));
  ApplyRequest stale = request_for(nginx.base(), "three");
  stale.old_file.reset();
  stale.validator = "\"a-validator-of-another-file\"";
  const ApplyResult result = apply(archive().index.at("three"), stale);
  ASSERT_EQ(result.outcome, ApplyOutcome::fetched_whole) << result.error;
  EXPECT_TRUE(assembled() == archive().bytes.at("three"));
  EXPECT_NE(nginx.log_lines().back().find("200 "), std::string::npos) << nginx.log_lines().back();
}

// The server's file is not the one the index describes: it changed in between. Nothing passes.
TEST_F(DeltaApplyTest, FailsClearlyWhenTheServersFileChangedSinceItsIndex) {
  NginxServer nginx(archive().site, folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  struct Row {
    const char* name;
    std::string served;  // what the server now holds under the address
    const char* reason;
    const char* logged;  // what the log says of the first sign
  };
  const Row rows[] = {
      {"another size", "three.bin", "runs over", "changed since its index was made"},
      {"the same size, other bytes", "other.bin", "has the CRC", "has the CRC"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(temporary_path_);
    ApplyRequest request = request_for(nginx.base(), "scattered");
    request.address = nginx.base() + "/" + row.served;
    const ApplyResult result = apply(archive().index.at("scattered"), request);
    EXPECT_EQ(result.outcome, ApplyOutcome::failed);
    EXPECT_NE(result.error.find(row.reason), std::string::npos) << result.error;
    EXPECT_NE(logged().find(row.logged), std::string::npos) << "the log says which: " << logged();
  }
}

TEST_F(DeltaApplyTest, RefusesBadIndexes) {
  const ChunkIndex& index = archive().index.at("three");
  std::string bytes = write_index(index);
  std::string not_adding_up = bytes;
  not_adding_up[20] = static_cast<char>(not_adding_up[20] + 1);  // the file size's low byte
  test_support::write_file(folder_ / "site" / "bad.dmci", not_adding_up);
  test_support::write_file(folder_ / "site" / "good.dmci", bytes);
  NginxServer nginx(folder_ / "site", folder_ / "nginx");
  ASSERT_TRUE(nginx.running()) << nginx.failure();
  const std::string good_sha = hex_text(Sha256::of({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
  struct Row {
    const char* name;
    std::string address;
    std::optional<std::string> sha256;
    std::uint64_t bound;
    const char* reason;
  };
  const Row rows[] = {
      {"chunks that do not add up", "/bad.dmci", std::nullopt, bytes.size(), "add up to"},
      {"over its size bound", "/good.dmci", good_sha, bytes.size() - 1, "over its bound"},
      {"not the index the manifest names", "/bad.dmci", good_sha, bytes.size(), "not the one the manifest names"},
  };
  for (const Row& row : rows) {
    const IndexFetch fetch = fetch_index(http_, nginx.base() + row.address, row.sha256, row.bound);
    EXPECT_FALSE(fetch.index) << row.name;
    EXPECT_NE(fetch.error.find(row.reason), std::string::npos) << row.name << ": " << fetch.error;
  }
  const IndexFetch good = fetch_index(http_, nginx.base() + "/good.dmci", good_sha, bytes.size());
  ASSERT_TRUE(good.index) << good.error;
  EXPECT_EQ(good.index->chunks, index.chunks);
}

// Replies that break the rules of range replies, each to a request for the whole file by Range
// (no old copy): the engine gives the delta up for one plain download, which the server answers
// right, and the log says why.
TEST_F(DeltaApplyTest, GivesWayToAPlainDownloadOnEveryBrokenRangeReply) {
  const std::string& file = archive().bytes.at("scattered");
  const std::string size = std::to_string(file.size());
  const std::string last = std::to_string(file.size() - 1);
  struct Row {
    const char* name;
    std::string wrong;   // the reply to the Range request
    const char* reason;  // empty: no fault, the whole file is simply taken
  };
  const std::string boundary = "3d6b6a416f9b5";
  const Row rows[] = {
      {"the wrong range", reply("206 Partial Content", "Content-Range: bytes 1-" + last + "/" + size + "\r\n", file.substr(1)),
       "not the range asked"},
      {"a length that disagrees",
       reply("206 Partial Content", "Content-Range: bytes 0-" + last + "/" + size + "\r\n", file.substr(0, file.size() - 1)),
       "disagrees"},
      {"a broken boundary",
       reply("206 Partial Content", "Content-Type: multipart/byteranges; boundary=" + boundary + "\r\n",
             "\r\n--" + boundary + "\r\nContent-Range: bytes 0-" + last + "/" + size + "\r\n\r\n" + file + "\r\n--" +
                 boundary.substr(1) + "--\r\n"),
       "broken boundary"},
      {"a compressed part",
       reply("206 Partial Content", "Content-Range: bytes 0-" + last + "/" + size + "\r\nContent-Encoding: gzip\r\n", file),
       "Content-Encoding: gzip"},
      {"a 200 to the Range request", reply("200 OK", "", file), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WrongServer server([&](const std::string& head) {
      return head.find("\r\nRange:") != std::string::npos ? row.wrong : reply("200 OK", "", file);
    });
    fs::remove(temporary_path_);
    ApplyRequest request = request_for(server.base(), "scattered", false);
    request.old_file.reset();
    const ApplyResult result = apply(archive().index.at("scattered"), request);
    ASSERT_EQ(result.outcome, ApplyOutcome::fetched_whole) << result.error;
    EXPECT_TRUE(assembled() == file) << "nothing wrong is produced";
    if (*row.reason != '\0') {
      EXPECT_NE(result.error.find(row.reason), std::string::npos) << result.error;
      EXPECT_NE(logged().find(row.reason), std::string::npos) << "the log says which: " << logged();
      EXPECT_EQ(result.requests, 2u) << "the range request, then the plain one";
    } else {
      EXPECT_EQ(result.requests, 1u);
    }
  }
}

}  // namespace
}  // namespace duskmire::update::delta
