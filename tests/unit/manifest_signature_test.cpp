#include "update/manifest_signature.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace duskmire::update {
namespace {

using nlohmann::json;
using Files = std::map<std::string, std::string>;

const std::string kShaA(64, 'a');
const std::string kShaB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct Content {
  std::string url = "http://d.example/files";
  Files files = {{"a.txt", "0000abcd"}, {"data\\b.dat", "11112222"}};
  Sha256Texts sha256 = {{"a.txt", kShaA}, {"data\\b.dat", kShaB}};
};

const ManifestSecretKey& operator_key() {
  static const ManifestSecretKey key = ManifestSecretKey::generate();
  return key;
}

const ManifestSecretKey& other_key() {
  static const ManifestSecretKey key = ManifestSecretKey::generate();
  return key;
}

json document_of(const Content& content, const std::string& signature) {
  json files = json::object();
  for (const auto& [key, crc] : content.files) files[key] = crc;
  json sha256 = json::object();
  for (const auto& [key, text] : content.sha256) sha256[key] = text;
  return {{"url", content.url}, {"files", files}, {"sha256", sha256}, {"signature", signature}};
}

std::string signature_of(const Content& content, const ManifestSecretKey& key = operator_key()) {
  return key.sign(manifest_signed_bytes(content.url, content.files, content.sha256));
}

// The operator's manifest, signed, with `change` applied to its document afterwards.
std::string signed_then(const std::function<void(json&)>& change) {
  const Content content;
  json document = document_of(content, signature_of(content));
  change(document);
  return document.dump(2);
}

// A document whose content is `content` and whose signature covers that very content.
std::string signed_over(const Content& content) { return document_of(content, signature_of(content)).dump(); }

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct TrustCase {
  const char* name;
  std::string body;
  ManifestTrust trust;
};

// Manifests as a portal, an attacker on the way or a careless operator might serve them, and
// whether a launcher built with the operator's key takes them.
std::vector<TrustCase> trust_cases() {
  const Content content;
  const std::string signature = signature_of(content);
  return {
      {"valid, as the tool writes it", write_signed_manifest({content.url, content.files}, content.sha256, operator_key()),
       ManifestTrust::signed_by_key},
      {"valid, members reordered and laid out otherwise, escapes and bytes after it",
       "{\"signature\":\"" + signature + "\",\"sha256\":{\"data\\\\b.dat\":\"" + kShaB + "\",\"a.txt\":\"" + kShaA +
           "\"},\n\t\"files\" : {\"data\\\\b.dat\":\"11112222\", \"\\u0061.txt\":\"0000abcd\"},  \"url\":"
           "\"http:\\/\\/d.example\\/files\"} trailing <html>",
       ManifestTrust::signed_by_key},
      {"signature over other content", document_of(content, signature_of(Content{.url = "http://evil.example"})).dump(),
       ManifestTrust::not_signed},
      {"signature by another key", document_of(content, signature_of(content, other_key())).dump(),
       ManifestTrust::not_signed},
      {"missing signature", signed_then([](json& d) { d.erase("signature"); }), ManifestTrust::not_signed},
      {"unsigned manifest of today", R"({"url": "http://d.example/files", "files": {"a.txt": "0000abcd"}})",
       ManifestTrust::not_signed},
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
      {"a member twice",
       "{\"url\":\"http://d.example/files\",\"url\":\"http://d.example/files\"," + signed_over(content).substr(1),
       ManifestTrust::not_signed},
      {"files member changed after signing: a CRC",
       signed_then([](json& d) { d["files"]["a.txt"] = "0000abce"; }), ManifestTrust::not_signed},
      {"files member changed after signing: a key renamed",
       signed_then([](json& d) {
         d["files"].erase("a.txt");
         d["files"]["b.txt"] = "0000abcd";
         d["sha256"].erase("a.txt");
         d["sha256"]["b.txt"] = kShaA;
       }),
       ManifestTrust::not_signed},
      {"files member changed after signing: a file added",
       signed_then([](json& d) {
         d["files"]["evil.exe"] = "00000000";
         d["sha256"]["evil.exe"] = kShaA;
       }),
       ManifestTrust::not_signed},
      {"files member changed after signing: a file removed",
       signed_then([](json& d) {
         d["files"].erase("a.txt");
         d["sha256"].erase("a.txt");
       }),
       ManifestTrust::not_signed},
      {"a SHA-256 changed after signing", signed_then([&](json& d) { d["sha256"]["a.txt"] = kShaB; }),
       ManifestTrust::not_signed},
      {"the url changed after signing", signed_then([](json& d) { d["url"] = "http://evil.example/files"; }),
       ManifestTrust::not_signed},
      {"SHA-256 missing for a key, though signed so", signed_over({.sha256 = {{"a.txt", kShaA}}}),
       ManifestTrust::not_signed},
      {"SHA-256 for a key that files lacks, though signed so",
       signed_over({.sha256 = {{"a.txt", kShaA}, {"data\\b.dat", kShaB}, {"c", kShaA}}}), ManifestTrust::not_signed},
      {"SHA-256 in capital letters, though signed so",
       signed_over({.sha256 = {{"a.txt", std::string(64, 'A')}, {"data\\b.dat", kShaB}}}), ManifestTrust::not_signed},
      {"SHA-256 one digit short, though signed so",
       signed_over({.sha256 = {{"a.txt", std::string(63, 'a')}, {"data\\b.dat", kShaB}}}), ManifestTrust::not_signed},
      {"a key twice in files, signed over the later value",
       replaced(signed_over(content), R"("files":{"a.txt":)", R"("files":{"a.txt":"ffffffff","a.txt":)"),
       ManifestTrust::not_signed},
      {"url null where the signature covers an empty url",
       replaced(signed_over({.url = ""}), R"("url":"")", R"("url":null)"), ManifestTrust::not_signed},
      {"not JSON", "<html>502 Bad Gateway</html>", ManifestTrust::not_a_manifest},
      {"files of the wrong type", signed_then([](json& d) { d["files"]["a.txt"] = 5; }), ManifestTrust::not_a_manifest},
  };
}

TEST(SignedManifest, TakesOnlyWhatTheKeySigned) {
  const ManifestKey key = operator_key().public_key();
  const Content content;
  for (const TrustCase& row : trust_cases()) {
    SCOPED_TRACE(row.name);
    const SignedManifestReading reading = read_signed_manifest(row.body, key);
    EXPECT_EQ(reading.trust, row.trust) << reading.problem;
    if (reading.trust == ManifestTrust::signed_by_key) {
      EXPECT_EQ(reading.manifest.URL, content.url);
      EXPECT_EQ(reading.manifest.Files, content.files);
      EXPECT_EQ(reading.sha256, content.sha256);
      EXPECT_EQ(reading.problem, "");
    } else {
      // Nothing of a refused manifest may be acted on, and the tool has a reason to print.
      EXPECT_TRUE(reading.manifest.URL.empty() && reading.manifest.Files.empty() && reading.sha256.empty());
      EXPECT_NE(reading.problem, "");
    }
  }
}

TEST(SignedManifest, PlainReadingIgnoresTheSignedMembers) {
  // A launcher built without a key reads a signed manifest as it reads any other.
  const Content content;
  const ManifestReading reading = read_manifest(signed_over(content));
  EXPECT_TRUE(reading.readable);
  EXPECT_EQ(reading.manifest.URL, content.url);
  EXPECT_EQ(reading.manifest.Files, content.files);
  // Members of the wrong type for a signed manifest are members like any other here.
  EXPECT_TRUE(read_manifest(R"({"files": {"a": "1"}, "sha256": [1], "signature": {"x": 2}})").readable);
}

TEST(SignedManifest, CanonicalBytesAreNetstringsInKeyOrder) {
  // The form docs/signed-updates.md defines; every signature made so far depends on it.
  EXPECT_EQ(manifest_signed_bytes("http://d/f", {{"b", "22222222"}, {"A", "11111111"}, {"\xC3\xA9", "33333333"}},
                                  {{"A", "aa"}, {"b", "bb"}, {"\xC3\xA9", "cc"}}),
            "29:duskmire-manifest-signature-1,10:http://d/f,"
            "1:A,8:11111111,2:aa,1:b,8:22222222,2:bb,2:\xC3\xA9,8:33333333,2:cc,");
  // A text holding what looks like the separators cannot shift the fields.
  EXPECT_NE(manifest_signed_bytes("u", {{"a,1:b", "c"}}, {}), manifest_signed_bytes("u", {{"a", "b,1:c"}}, {}));
}

TEST(ManifestKeys, ReadOnlyWholeKeysOfEitherForm) {
  const ManifestKey key = operator_key().public_key();
  const std::string base64 = key.text();
  std::string hex;
  for (const unsigned char byte : key.bytes()) {
    constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  ASSERT_EQ(base64.size(), 44u);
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
