#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace duskmire::update {
namespace {

using Files = std::map<std::string, std::string>;

struct ManifestCase {
  const char* name;
  std::string body;
  bool readable;
  std::string url;
  Files files;
};

// Bodies as portals send them, and the manifest the launcher takes from each.
const ManifestCase kCases[] = {
    {"plain manifest", R"({"url": "http://d.example/files/", "files": {"a.txt": "0000abcd", "data\\b.dat": "11112222"}})",
     true, "http://d.example/files/", {{"a.txt", "0000abcd"}, {"data\\b.dat", "11112222"}}},
    {"bytes after the first value are ignored", R"({"url": "u", "files": {"a": "1"}} <html>trailing</html> {)",
     true, "u", {{"a", "1"}}},
    {"a second value is ignored", R"({"url": "first"} {"url": "second"})", true, "first", {}},
    {"blanks before the value", " \r\n\t{\"url\": \"u\"}", true, "u", {}},
    {"null is a manifest without entries", "null", true, "", {}},
    {"null followed by anything", "null, and then some", true, "", {}},
    {"empty object", "{}", true, "", {}},
    {"null fields are empty", R"({"url": null, "files": null})", true, "", {}},
    {"other keys are ignored whatever they hold", R"({"version": [1, {"x": null}], "files": {"a": "1"}, "url": "u", "extra": 5})",
     true, "u", {{"a", "1"}}},
    {"field names match without regard to case", R"({"URL": "u", "Files": {"a": "1"}})", true, "u", {{"a", "1"}}},
    {"long s folds onto s", "{\"file\xC5\xBF\": {\"a\": \"1\"}}", true, "", {{"a", "1"}}},
    {"near-miss names are other keys", R"({"urls": "x", "file": {"a": 1}})", true, "", {}},
    {"two spellings apply in document order", R"({"files": {"a": "1", "b": "2"}, "FILES": {"b": "3"}})", true, "",
     {{"a", "1"}, {"b", "3"}}},
    {"a later null files clears earlier entries", R"({"files": {"a": "1"}, "Files": null})", true, "", {}},
    {"empty keys and texts are entries", R"({"files": {"": ""}})", true, "", {{"", ""}}},
    {"an out-of-range number in an ignored member", R"({"size": 1e400, "url": "u", "files": {"a": "1"}})", true, "u",
     {{"a", "1"}}},
    {"out-of-range numbers of every form where nothing is read",
     R"({"meta": {"size": -1E+400, "list": [2e999999, 1.5e309]}, "url": "u", "n": 1)" + std::string(400, '0') + "}",
     true, "u", {}},
    {"a number text in a string is not a number", R"({"url": "1e400", "quoted \" 1e400": 1e400})", true, "1e400", {}},

    {"empty body", "", false, "", {}},
    {"text page", "404 page not found", false, "", {}},
    {"html page", "<html><body>Internal Server Error</body></html>", false, "", {}},
    {"array", R"([{"url": "u"}])", false, "", {}},
    {"string", R"("manifest")", false, "", {}},
    {"number", "42", false, "", {}},
    {"true", "true", false, "", {}},
    {"object cut short", R"({"url": "u", "files": {"a": "1")", false, "", {}},
    {"url is a number", R"({"url": 5})", false, "", {}},
    {"url is an object", R"({"url": {"href": "u"}})", false, "", {}},
    {"files is an array", R"({"files": ["a"]})", false, "", {}},
    {"files is a text", R"({"files": "a"})", false, "", {}},
    {"a files value is a number", R"({"url": "u", "files": {"a": "1", "b": 5}})", false, "u", {{"a", "1"}}},
    {"a files value is null", R"({"files": {"a": null}})", false, "", {}},
    {"a files value of the wrong type counts though its key comes again", R"({"files": {"a": 5, "a": "1"}})", false,
     "", {{"a", "1"}}},
    {"an out-of-range number as the url", R"({"url": 1e400, "files": {"a": "1"}})", false, "", {{"a", "1"}}},
    {"an out-of-range number as a files value", R"({"url": "u", "files": {"a": 1e400, "b": "2"}})", false, "u",
     {{"b", "2"}}},
    {"an out-of-range number as the whole body", "1e400", false, "", {}},
    {"a malformed number is a syntax error", R"({"x": 1e400e5, "url": "u"})", false, "", {}},
    {"a wrong files keeps the url after it", R"({"files": 7, "url": "http://d.example"})", false,
     "http://d.example", {}},
};

TEST(ManifestReading, FollowsTheRulesOfReading) {
  for (const ManifestCase& row : kCases) {
    SCOPED_TRACE(row.name);
    const ManifestReading reading = read_manifest(row.body);
    EXPECT_EQ(reading.readable, row.readable);
    EXPECT_EQ(reading.manifest.URL, row.url);
    EXPECT_EQ(reading.manifest.Files, row.files);
    // An unreadable body says why, for the log.
    EXPECT_EQ(reading.problem.empty(), row.readable) << reading.problem;
  }
}

TEST(ManifestReading, NestingStopsAtTheLimit) {
  // The document is one level; an ignored member may nest up to the limit, never past it.
  const auto nested = [](std::size_t levels) {
    return "{\"url\": \"u\", \"x\": " + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  const ManifestReading deepest = read_manifest(nested(kManifestNestingLimit - 1));
  EXPECT_TRUE(deepest.readable) << deepest.problem;
  EXPECT_EQ(deepest.manifest.URL, "u");
  const ManifestReading too_deep = read_manifest(nested(kManifestNestingLimit));
  EXPECT_FALSE(too_deep.readable);
  EXPECT_EQ(too_deep.manifest.URL, "") << "nothing of a body read no further is taken";
  EXPECT_NE(too_deep.problem.find("nested deeper than 64 levels"), std::string::npos) << too_deep.problem;
  // 64 MiB of "[" is read no further than its 65th byte.
  EXPECT_FALSE(read_manifest(std::string(std::size_t{64} << 20, '[')).readable);
}

TEST(ManifestReading, ReadsDeltaEntriesAndTakesAMalformedDeltaForNone) {
  const std::string sha(64, 'e');
  const std::string entry = R"({"index": "big.pak.index", "sha256": ")" + sha + R"(", "size": 700})";
  const std::string files = R"("url": "u", "files": {"big.pak": "00000001", "small.txt": "00000002"})";
  struct Row {
    const char* name;
    std::string delta;  // the member's value as written
    std::map<std::string, DeltaEntry> expected;
  };
  const DeltaEntry big{.index = "big.pak.index", .sha256 = sha, .size = 700};
  const Row rows[] = {
      {"an entry", R"({"big.pak": )" + entry + "}", {{"big.pak", big}}},
      {"an absolute address", R"({"big.pak": {"index": "https://cdn.example/i", "sha256": ")" + sha + R"(", "size": 0}})",
       {{"big.pak", {.index = "https://cdn.example/i", .sha256 = sha, .size = 0}}}},
      {"null", "null", {}},
      {"empty", "{}", {}},
      {"not an object", "[1]", {}},
      {"an entry not an object", R"({"big.pak": "big.pak.index"})", {}},
      {"a key files lacks", R"({"big.pak": )" + entry + R"(, "other.pak": )" + entry + "}", {}},
      {"an index of another scheme", R"({"big.pak": {"index": "ftp://x/i", "sha256": ")" + sha + R"(", "size": 1}})", {}},
      {"an index with a blank", R"({"big.pak": {"index": "a b", "sha256": ")" + sha + R"(", "size": 1}})", {}},
      {"an empty index", R"({"big.pak": {"index": "", "sha256": ")" + sha + R"(", "size": 1}})", {}},
      {"a SHA-256 in capitals", R"({"big.pak": {"index": "i", "sha256": ")" + std::string(64, 'E') + R"(", "size": 1}})", {}},
      {"a size below 0", R"({"big.pak": {"index": "i", "sha256": ")" + sha + R"(", "size": -1}})", {}},
      {"a size as a text", R"({"big.pak": {"index": "i", "sha256": ")" + sha + R"(", "size": "1"}})", {}},
      {"a member missing", R"({"big.pak": {"index": "i", "sha256": ")" + sha + R"("}})", {}},
      {"a member more", R"({"big.pak": {"index": "i", "sha256": ")" + sha + R"(", "size": 1, "x": 0}})", {}},
      {"a member twice", R"({"big.pak": {"index": "i", "index": "j", "sha256": ")" + sha + R"(", "size": 1}})", {}},
      {"a key twice", R"({"big.pak": )" + entry + R"(, "big.pak": )" + entry + "}", {}},
      {"nested values in an entry", R"({"big.pak": {"index": ["i"], "sha256": ")" + sha + R"(", "size": 1}})", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ManifestReading reading = read_manifest("{" + files + R"(, "delta": )" + row.delta + "}");
    EXPECT_TRUE(reading.readable) << "a malformed delta never makes the manifest unreadable";
    EXPECT_EQ(reading.manifest.Files.size(), 2u);
    EXPECT_EQ(reading.manifest.Delta, row.expected);
  }
  // Only the exact spelling names the member.
  EXPECT_TRUE(read_manifest("{" + files + R"(, "Delta": {"big.pak": )" + entry + "}}").manifest.Delta.empty());
  // Written out and read again, it is the same.
  const ManifestReading reading = read_manifest("{" + files + R"(, "delta": {"big.pak": )" + entry + "}}");
  const ManifestReading again = read_manifest(write_manifest(reading.manifest));
  EXPECT_EQ(again.manifest.Delta, reading.manifest.Delta);
  EXPECT_EQ(again.manifest.Files, reading.manifest.Files);
}

TEST(ManifestReading, WritesThePlainFormAsTheToolAlwaysHas) {
  const ManifestResponse manifest{.URL = "http://d.example/c", .Files = {{"a.txt", "363a3020"}, {"data/b.dat", "3b41c9e6"}}};
  EXPECT_EQ(write_manifest(manifest), "{\n  \"files\": {\n    \"a.txt\": \"363a3020\",\n    \"data/b.dat\": \"3b41c9e6\"\n  },\n"
                                      "  \"url\": \"http://d.example/c\"\n}\n");
}

}  // namespace
}  // namespace duskmire::update
