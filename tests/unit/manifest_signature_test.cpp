#include "update/manifest_signature.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace duskmire::update {
namespace {

using nlohmann::json;
using Files = std::map<std::string, std::string>;

const std::string kShaA(64, 'a');
const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kShaIndex(64, 'c');

// The operator's content: two files, one of them large enough to have a chunk index.
SignedContent content_of() {
  SignedContent content;
  content.manifest.URL = "http://d.example/files";
  content.manifest.Files = {{"a.txt", "0000abcd"}, {"data\\b.dat", "11112222"}};
  content.manifest.Delta = {{"data\\b.dat", {.index = "indexes/b.dat.index", .sha256 = kShaIndex, .size = 4096}}};
  content.sha256 = {{"a.txt", kShaA}, {"data\\b.dat", kShaB}};
  content.size = {{"a.txt", 6000}, {"data\\b.dat", 0}};
  content.release = 7;
  return content;
}

const ManifestSecretKey& operator_key() {
  static const ManifestSecretKey key = ManifestSecretKey::generate();
  return key;
}

const ManifestSecretKey& other_key() {
  static const ManifestSecretKey key = ManifestSecretKey::generate();
  return key;
}

json document_of(const SignedContent& content, const std::string& signature) {
  json document = json::parse(write_signed_manifest(content, operator_key()));
  document["signature"] = signature;
  return document;
}

std::string signature_of(const SignedContent& content, const ManifestSecretKey& key = operator_key()) {
  return key.sign(manifest_signed_bytes(content));
}

// The operator's manifest, signed, with `change` applied to its document afterwards.
std::string signed_then(const std::function<void(json&)>& change) {
  json document = json::parse(write_signed_manifest(content_of(), operator_key()));
  change(document);
  return document.dump(2);
}

// A document whose content is `change`d content and whose signature covers that very content.
std::string signed_over(const std::function<void(SignedContent&)>& change) {
  SignedContent content = content_of();
  change(content);
  return document_of(content, signature_of(content)).dump();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string netstring(const std::string& text) { return std::to_string(text.size()) + ":" + text + ","; }

// A manifest signed in the first form, which signed neither sizes nor a release: launchers of
// today refuse it, however well it was signed then.
std::string first_form_manifest() {
  const SignedContent content = content_of();
  std::string bytes = netstring("duskmire-manifest-signature-1") + netstring(content.manifest.URL);
  for (const auto& [key, crc] : content.manifest.Files) {
    bytes += netstring(key) + netstring(crc) + netstring(content.sha256.at(key));
  }
  json files = json::object(), sha256 = json::object();
  for (const auto& [key, crc] : content.manifest.Files) files[key] = crc;
  for (const auto& [key, text] : content.sha256) sha256[key] = text;
  return json{{"url", content.manifest.URL}, {"files", files}, {"sha256", sha256},
              {"signature", operator_key().sign(bytes)}}
      .dump();
}

struct TrustCase {
  const char* name;
  std::string body;
  ManifestTrust trust;
  const char* problem = "";  // a part of the reason given, where it matters
};

// Manifests as a portal, an attacker on the way or a careless operator might serve them, and
// whether a launcher built with the operator's key takes them.
std::vector<TrustCase> trust_cases() {
  const SignedContent content = content_of();
  const std::string signature = signature_of(content);
  return {
      {"valid, as the tool writes it", write_signed_manifest(content, operator_key()), ManifestTrust::signed_by_key},
      {"valid, members reordered and laid out otherwise, escapes and bytes after it",
       "{\"release\":7,\"signature\":\"" + signature + "\",\"sha256\":{\"data\\\\b.dat\":\"" + kShaB +
           "\",\"a.txt\":\"" + kShaA + "\"},\"size\" : {\"data\\\\b.dat\":0,\"a.txt\":6000},\"delta\":{\"data\\\\b.dat\":"
           "{\"size\":4096,\"sha256\":\"" + kShaIndex + "\",\"index\":\"indexes\\/b.dat.index\"}},\n\t\"files\" : "
           "{\"data\\\\b.dat\":\"11112222\", \"\\u0061.txt\":\"0000abcd\"},  \"url\":\"http:\\/\\/d.example\\/files\"} "
           "trailing <html>",
       ManifestTrust::signed_by_key},
      {"valid, without delta", signed_over([](SignedContent& c) { c.manifest.Delta.clear(); }),
       ManifestTrust::signed_by_key},
      {"signature over other content",
       document_of(content, signature_of([&] {
                     SignedContent other = content;
                     other.manifest.URL = "http://evil.example";
                     return other;
                   }())).dump(),
       ManifestTrust::not_signed, "the signature does not match"},
      {"signature by another key", document_of(content, signature_of(content, other_key())).dump(),
       ManifestTrust::not_signed},
      {"missing signature", signed_then([](json& d) { d.erase("signature"); }), ManifestTrust::not_signed,
       "not signed"},
      {"unsigned manifest of today", R"({"url": "http://d.example/files", "files": {"a.txt": "0000abcd"}})",
       ManifestTrust::not_signed},
      {"signed in the first form, without sizes and release", first_form_manifest(), ManifestTrust::not_signed,
       "first form"},
      {"null body", "null", ManifestTrust::not_signed},
      {"signature not base64", signed_then([](json& d) { d["signature"] = "not a signature!"; }),
       ManifestTrust::not_signed},
      {"signature of 63 bytes", signed_then([&](json& d) { d["signature"] = signature.substr(0, 84); }),
       ManifestTrust::not_signed},
      {"signature with a blank appended", signed_then([&](json& d) { d["signature"] = signature + " "; }),
       ManifestTrust::not_signed},
      {"signature is a number", signed_then([](json& d) { d["signature"] = 5; }), ManifestTrust::not_signed},
      {"extra unsigned member added", signed_then([](json& d) { d["note"] = "hello"; }), ManifestTrust::not_signed},
      {"a second spelling of files added", signed_then([](json& d) { d["FILES"] = {{"evil.exe", "00000000"}}; }),
       ManifestTrust::not_signed},
      {"a second spelling of delta added",
       signed_then([](json& d) { d["Delta"] = {{"a.txt", {{"index", "x"}, {"sha256", kShaA}, {"size", 1}}}}; }),
       ManifestTrust::not_signed},
      {"a member twice",
       "{\"url\":\"http://d.example/files\",\"url\":\"http://d.example/files\"," +
           write_signed_manifest(content, operator_key()).substr(1),
       ManifestTrust::not_signed},
      {"files member changed after signing: a CRC", signed_then([](json& d) { d["files"]["a.txt"] = "0000abce"; }),
       ManifestTrust::not_signed},
      {"files member changed after signing: a key renamed",
       signed_then([](json& d) {
         for (const char* member : {"files", "sha256", "size"}) {
           d[member]["b.txt"] = d[member]["a.txt"];
           d[member].erase("a.txt");
         }
       }),
       ManifestTrust::not_signed},
      {"files member changed after signing: a file added",
       signed_then([](json& d) {
         d["files"]["evil.exe"] = "00000000";
         d["sha256"]["evil.exe"] = kShaA;
         d["size"]["evil.exe"] = 1;
       }),
       ManifestTrust::not_signed},
      {"files member changed after signing: a file removed",
       signed_then([](json& d) {
         for (const char* member : {"files", "sha256", "size"}) d[member].erase("a.txt");
       }),
       ManifestTrust::not_signed},
      {"a SHA-256 changed after signing", signed_then([&](json& d) { d["sha256"]["a.txt"] = kShaB; }),
       ManifestTrust::not_signed},
      {"a size changed after signing", signed_then([](json& d) { d["size"]["a.txt"] = 6001; }),
       ManifestTrust::not_signed},
      {"the release changed after signing", signed_then([](json& d) { d["release"] = 8; }), ManifestTrust::not_signed},
      {"the url changed after signing", signed_then([](json& d) { d["url"] = "http://evil.example/files"; }),
       ManifestTrust::not_signed},
      {"a delta index changed after signing",
       signed_then([](json& d) { d["delta"]["data\\b.dat"]["index"] = "http://evil.example/i"; }),
       ManifestTrust::not_signed},
      {"a delta SHA-256 changed after signing",
       signed_then([&](json& d) { d["delta"]["data\\b.dat"]["sha256"] = kShaA; }), ManifestTrust::not_signed},
      {"a delta size changed after signing", signed_then([](json& d) { d["delta"]["data\\b.dat"]["size"] = 4097; }),
       ManifestTrust::not_signed},
      {"the delta entry removed after signing", signed_then([](json& d) { d.erase("delta"); }),
       ManifestTrust::not_signed},
      {"a delta entry added after signing",
       signed_then([](json& d) { d["delta"]["a.txt"] = {{"index", "a.index"}, {"sha256", kShaA}, {"size", 1}}; }),
       ManifestTrust::not_signed},
      {"SHA-256 missing for a key, though signed so", signed_over([](SignedContent& c) { c.sha256.erase("a.txt"); }),
       ManifestTrust::not_signed},
      {"SHA-256 for a key that files lacks, though signed so",
       signed_over([](SignedContent& c) { c.sha256["c"] = kShaA; }), ManifestTrust::not_signed},
      {"SHA-256 in capital letters, though signed so",
       signed_over([](SignedContent& c) { c.sha256["a.txt"] = std::string(64, 'A'); }), ManifestTrust::not_signed},
      {"SHA-256 one digit short, though signed so",
       signed_over([](SignedContent& c) { c.sha256["a.txt"] = std::string(63, 'a'); }), ManifestTrust::not_signed},
      {"size missing for a key, though signed so", signed_over([](SignedContent& c) { c.size.erase("a.txt"); }),
       ManifestTrust::not_signed},
      {"size for a key that files lacks, though signed so", signed_over([](SignedContent& c) { c.size["c"] = 1; }),
       ManifestTrust::not_signed},
      {"the size member missing", signed_then([](json& d) { d.erase("size"); }), ManifestTrust::not_signed, "\"size\""},
      {"the release member missing", signed_then([](json& d) { d.erase("release"); }), ManifestTrust::not_signed,
       "\"release\""},
      {"release 0, though signed so", signed_over([](SignedContent& c) { c.release = 0; }), ManifestTrust::not_signed,
       "release is 0"},
      {"a size that is negative", replaced(signed_over([](SignedContent&) {}), "6000", "-6000"),
       ManifestTrust::not_signed},
      {"a size with a fraction", replaced(signed_over([](SignedContent&) {}), "6000", "6000.0"),
       ManifestTrust::not_signed},
      {"a size written as a text", replaced(signed_over([](SignedContent&) {}), "6000", "\"6000\""),
       ManifestTrust::not_signed},
      {"the release written as a text", replaced(signed_over([](SignedContent&) {}), "\"release\":7", "\"release\":\"7\""),
       ManifestTrust::not_signed},
      {"a delta entry for a key that files lacks, though signed so",
       signed_over([](SignedContent& c) { c.manifest.Delta["c"] = {"c.index", kShaA, 1}; }), ManifestTrust::not_signed,
       "\"files\" does not list"},
      {"a delta index of another scheme, though signed so",
       signed_over([](SignedContent& c) { c.manifest.Delta.begin()->second.index = "ftp://d.example/i"; }),
       ManifestTrust::not_signed, "no address"},
      {"a delta SHA-256 in capital letters, though signed so",
       signed_over([](SignedContent& c) { c.manifest.Delta.begin()->second.sha256 = std::string(64, 'C'); }),
       ManifestTrust::not_signed},
      {"a delta entry with a member more", signed_then([](json& d) { d["delta"]["data\\b.dat"]["note"] = 1; }),
       ManifestTrust::not_signed},
      {"a delta entry without its size", signed_then([](json& d) { d["delta"]["data\\b.dat"].erase("size"); }),
       ManifestTrust::not_signed},
      {"a key twice in files, signed over the later value",
       replaced(signed_over([](SignedContent&) {}), R"("files":{"a.txt":)", R"("files":{"a.txt":"ffffffff","a.txt":)"),
       ManifestTrust::not_signed},
      {"a key twice in size, signed over the later value",
       replaced(signed_over([](SignedContent&) {}), R"("size":{"a.txt":)", R"("size":{"a.txt":1,"a.txt":)"),
       ManifestTrust::not_signed},
      {"url null where the signature covers an empty url",
       replaced(signed_over([](SignedContent& c) { c.manifest.URL.clear(); }), R"("url":"")", R"("url":null)"),
       ManifestTrust::not_signed},
      {"not JSON", "<html>502 Bad Gateway</html>", ManifestTrust::not_a_manifest},
      {"nested past the limit", std::string(100, '['), ManifestTrust::not_a_manifest, "nested deeper"},
      {"files of the wrong type", signed_then([](json& d) { d["files"]["a.txt"] = 5; }), ManifestTrust::not_a_manifest},
  };
}

TEST(SignedManifest, TakesOnlyWhatTheKeySigned) {
  const std::vector<ManifestKey> keys = {operator_key().public_key()};
  for (const TrustCase& row : trust_cases()) {
    SCOPED_TRACE(row.name);
    const SignedManifestReading reading = read_signed_manifest(row.body, keys);
    EXPECT_EQ(reading.trust, row.trust) << reading.problem;
    EXPECT_NE(reading.problem.find(row.problem), std::string::npos) << reading.problem;
    if (reading.trust == ManifestTrust::signed_by_key) {
      SignedContent expected = content_of();
      if (std::string(row.name) == "valid, without delta") expected.manifest.Delta.clear();
      EXPECT_EQ(reading.content.manifest.URL, expected.manifest.URL);
      EXPECT_EQ(reading.content.manifest.Files, expected.manifest.Files);
      EXPECT_EQ(reading.content.manifest.Delta, expected.manifest.Delta);
      EXPECT_EQ(reading.content.sha256, expected.sha256);
      EXPECT_EQ(reading.content.size, expected.size);
      EXPECT_EQ(reading.content.release, 7u);
      EXPECT_EQ(reading.signed_by, operator_key().public_key().fingerprint());
      EXPECT_EQ(reading.problem, "");
    } else {
      // Nothing of a refused manifest may be acted on, and the tool has a reason to print.
      const SignedContent& got = reading.content;
      EXPECT_TRUE(got.manifest.URL.empty() && got.manifest.Files.empty() && got.manifest.Delta.empty() &&
                  got.sha256.empty() && got.size.empty() && got.release == 0 && reading.signed_by.empty());
      EXPECT_NE(reading.problem, "");
    }
  }
}

TEST(SignedManifest, AnyOfSeveralKeysMaySign) {
  // Rotation: a launcher built with the old key and the new one takes what either signed, and
  // says which; a manifest signed by neither is refused.
  const std::vector<ManifestKey> keys = {operator_key().public_key(), other_key().public_key()};
  const SignedManifestReading by_new = read_signed_manifest(write_signed_manifest(content_of(), other_key()), keys);
  EXPECT_EQ(by_new.trust, ManifestTrust::signed_by_key) << by_new.problem;
  EXPECT_EQ(by_new.signed_by, other_key().public_key().fingerprint());
  EXPECT_EQ(read_signed_manifest(write_signed_manifest(content_of(), operator_key()), keys).signed_by,
            operator_key().public_key().fingerprint());
  const auto third = ManifestSecretKey::generate();
  const SignedManifestReading by_neither = read_signed_manifest(write_signed_manifest(content_of(), third), keys);
  EXPECT_EQ(by_neither.trust, ManifestTrust::not_signed);
  EXPECT_NE(by_neither.problem.find("any of the 2 keys"), std::string::npos) << by_neither.problem;
  // No key at all takes nothing.
  EXPECT_EQ(read_signed_manifest(write_signed_manifest(content_of(), operator_key()), {}).trust,
            ManifestTrust::not_signed);
}

TEST(SignedManifest, PlainReadingIgnoresTheSignedMembersAndKeepsTheDelta) {
  // A launcher built without a key reads a signed manifest as it reads any other.
  const SignedContent content = content_of();
  const ManifestReading reading = read_manifest(write_signed_manifest(content, operator_key()));
  EXPECT_TRUE(reading.readable);
  EXPECT_EQ(reading.manifest.URL, content.manifest.URL);
  EXPECT_EQ(reading.manifest.Files, content.manifest.Files);
  EXPECT_EQ(reading.manifest.Delta, content.manifest.Delta);
  // Members of the wrong type for a signed manifest are members like any other here.
  EXPECT_TRUE(
      read_manifest(R"({"files": {"a": "1"}, "sha256": [1], "size": "x", "release": -1, "signature": {"x": 2}})").readable);
}

TEST(SignedManifest, CanonicalBytesAreNetstringsInKeyOrder) {
  // The form docs/signed-updates.md defines; every signature made so far depends on it.
  SignedContent content;
  content.manifest.URL = "http://d/f";
  content.manifest.Files = {{"b", "22222222"}, {"A", "11111111"}, {"\xC3\xA9", "33333333"}};
  content.manifest.Delta = {{"b", {.index = "b.idx", .sha256 = "dd", .size = 12}}};
  content.sha256 = {{"A", "aa"}, {"b", "bb"}, {"\xC3\xA9", "cc"}};
  content.size = {{"A", 0}, {"b", 6000}, {"\xC3\xA9", 18446744073709551615u}};
  content.release = 42;
  EXPECT_EQ(manifest_signed_bytes(content),
            "29:duskmire-manifest-signature-2,10:http://d/f,2:42,"
            "1:A,8:11111111,2:aa,1:0,0:,0:,0:,"
            "1:b,8:22222222,2:bb,4:6000,5:b.idx,2:dd,2:12,"
            "2:\xC3\xA9,8:33333333,2:cc,20:18446744073709551615,0:,0:,0:,");
  // A text holding what looks like the separators cannot shift the fields.
  SignedContent a, b;
  a.manifest.Files = {{"a,1:b", "c"}};
  b.manifest.Files = {{"a", "b,1:c"}};
  EXPECT_NE(manifest_signed_bytes(a), manifest_signed_bytes(b));
  // Nor can a delta entry pass for none, or an empty index for a missing entry's empty texts.
  SignedContent with_empty = content, without = content;
  with_empty.manifest.Delta["A"] = {.index = "", .sha256 = "", .size = 0};
  EXPECT_NE(manifest_signed_bytes(with_empty), manifest_signed_bytes(without));
}

TEST(ManifestKeys, ReadOnlyWholeKeysOfEitherForm) {
  const ManifestKey key = operator_key().public_key();
  const std::string base64 = key.text();
  const std::string hex = key.hex();
  ASSERT_EQ(base64.size(), 44u);
  ASSERT_EQ(hex.size(), 64u);
  for (const std::string& text : {base64, base64 + "\n", " " + base64 + "\r\n", hex, "\t" + hex + "\n"}) {
    SCOPED_TRACE(text);
    const auto parsed = ManifestKey::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->bytes(), key.bytes());
  }
  for (const std::string& text : {std::string(), base64.substr(0, 43), base64 + "A", hex.substr(2), hex + "00",
                                  "g" + hex.substr(1), base64.substr(0, 10) + " " + base64.substr(11),
                                  operator_key().text()}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ManifestKey::parse(text));
  }

  // A secret key file must hold a whole secret key whose public half belongs to it; the public
  // key in its place is refused rather than signed with.
  const auto secret = ManifestSecretKey::parse(operator_key().text() + "\n");
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->public_key().bytes(), key.bytes());
  std::string damaged = operator_key().text();
  damaged[50] = damaged[50] == 'A' ? 'B' : 'A';
  for (const std::string& text : {base64, hex, damaged, std::string("not a key")}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ManifestSecretKey::parse(text));
  }
}

TEST(ManifestKeys, ListsTakeCommasAndBlanksAndNothingElse) {
  const ManifestKey first = operator_key().public_key();
  const ManifestKey second = other_key().public_key();
  struct Row {
    std::string text;
    std::vector<ManifestKey> keys;  // empty: refused
  };
  const Row rows[] = {
      {first.text(), {first}},
      {first.text() + "," + second.hex(), {first, second}},
      {" " + first.hex() + " ,\n\t" + second.text() + ", ", {first, second}},
      {first.text() + " " + second.text(), {first, second}},
      {"", {}},
      {" , ,", {}},
      {first.text() + ";" + second.text(), {}},
      {first.text() + ",not-a-key", {}},
      {first.text() + "," + first.hex().substr(1), {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto keys = ManifestKey::parse_list(row.text);
    if (row.keys.empty()) {
      EXPECT_FALSE(keys);
    } else {
      ASSERT_TRUE(keys);
      EXPECT_EQ(*keys, row.keys);
    }
  }
}

TEST(ManifestKeys, TheFingerprintIsTheHashOfTheHexText) {
  // tests/e2e/signing/test.pub; by hand:  printf %s HEX | sha256sum | cut -c1-16
  const auto key = ManifestKey::parse("DfQ9b7pgKUS2HOd/DxQRhdas7Q/DHhu/NDQzoDIko+0=");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex(), "0df43d6fba602944b61ce77f0f141185d6aced0fc31e1bbf343433a03224a3ed");
  EXPECT_EQ(key->fingerprint(), "8775bdbd1fd890cd");
}

TEST(Sha256Text, MatchesKnownDigests) {
  // FIPS 180-2's examples.
  Sha256 empty;
  EXPECT_EQ(empty.text(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  pieces.update("ab");
  Sha256 prefix = pieces;  // a copy goes on from the same point, apart from the original
  pieces.update("c");
  EXPECT_EQ(pieces.text(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(prefix.text(), "fb8e20fc2e4c3f248c60c39bd652f3c1347298bb977b8b4d5903b85055620603");  // "ab"
}

}  // namespace
}  // namespace duskmire::update
