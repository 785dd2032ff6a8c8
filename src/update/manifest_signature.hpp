// Signed update manifests: the operator signs the manifest offline with an Ed25519 key, and a
// launcher built with the public key takes only a manifest that key signed, and only files whose
// SHA-256 the signed manifest names. The format and its canonical byte form are described in
// docs/signed-updates.md. The signatures are libsodium's; SHA-256 is sha256.hpp's.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "update/manifest.hpp"
#include "update/sha256.hpp"

namespace duskmire::update {

// An Ed25519 public key, one of those a launcher is built with.
class ManifestKey {
 public:
  static constexpr std::size_t kSize = 32;

  // From its text: standard base64 (44 characters with the "=") or 64 hexadecimal digits, with
  // blanks around it allowed (a key file's line end). Nothing for any other text.
  static std::optional<ManifestKey> parse(std::string_view text);
  // One or more keys as DUSKMIRE_MANIFEST_KEY holds them: each in either form, separated by
  // commas, blanks or both. Nothing when the text holds no key, or anything that is not one.
  static std::optional<std::vector<ManifestKey>> parse_list(std::string_view text);

  [[nodiscard]] const std::array<unsigned char, kSize>& bytes() const { return bytes_; }
  // The base64 text, as keygen writes it into NAME.pub.
  [[nodiscard]] std::string text() const;
  // The 64 lowercase hexadecimal digits of the key.
  [[nodiscard]] std::string hex() const;
  // What the build, the manifest tool and the log name the key by: the first 16 hexadecimal
  // digits of the SHA-256 of hex() (the text, so that the build can compute it too). Not secret.
  [[nodiscard]] std::string fingerprint() const;

  friend bool operator==(const ManifestKey&, const ManifestKey&) = default;

 private:
  friend class ManifestSecretKey;
  std::array<unsigned char, kSize> bytes_{};
};

// An Ed25519 secret key (libsodium's 64-byte form: the seed and its public half). Wiped when it
// goes.
class ManifestSecretKey {
 public:
  static constexpr std::size_t kSize = 64;

  ManifestSecretKey(const ManifestSecretKey&) = delete;
  ManifestSecretKey& operator=(const ManifestSecretKey&) = delete;
  ManifestSecretKey(ManifestSecretKey&& other) noexcept;
  ManifestSecretKey& operator=(ManifestSecretKey&& other) noexcept;
  ~ManifestSecretKey();

  // A fresh key pair from the system's random source.
  static ManifestSecretKey generate();
  // From the text keygen writes into NAME.key (base64 of the 64 bytes, blanks around it allowed).
  // Nothing for any other text, also for a secret key whose public half does not belong to it.
  static std::optional<ManifestSecretKey> parse(std::string_view text);

  [[nodiscard]] ManifestKey public_key() const;
  // The base64 text of the secret key, for NAME.key only.
  [[nodiscard]] std::string text() const;
  // The detached signature of `message`, as the base64 text the "signature" member holds.
  [[nodiscard]] std::string sign(std::string_view message) const;

 private:
  ManifestSecretKey() = default;
  std::array<unsigned char, kSize> bytes_{};
};

using Sha256Texts = std::map<std::string, std::string>;
using FileSizes = std::map<std::string, std::uint64_t>;

// What a signed manifest signs: the plain manifest (url, files and their delta entries) and,
// for each key of manifest.Files, its SHA-256 text and its size in bytes, with the release number.
struct SignedContent {
  ManifestResponse manifest;
  Sha256Texts sha256;
  FileSizes size;
  std::uint64_t release = 0;  // 1 or more; a launcher refuses one below the highest it installed
};

// The bytes the signature covers (docs/signed-updates.md, "The signed bytes"): netstrings of the
// form's name, the url and the release, then for each key of manifest.Files in ascending byte
// order the key, its CRC text, SHA-256 text and size, and its delta entry's index, SHA-256 text
// and size (three empty texts when it has none). Equal contents give equal bytes however the
// JSON is laid out.
std::string manifest_signed_bytes(const SignedContent& content);

// The signed manifest's body as duskmire-manifest writes it: members in name order, two blanks of
// indentation, a line end after it; "delta" only when some file has an entry.
std::string write_signed_manifest(const SignedContent& content, const ManifestSecretKey& key);

enum class ManifestTrust {
  signed_by_key,   // the manifest is one key's, as it stands
  not_a_manifest,  // the body is no manifest even unsigned (read_manifest finds it unreadable)
  not_signed,      // a manifest, but not one a key signed
};

struct SignedManifestReading {
  ManifestTrust trust = ManifestTrust::not_a_manifest;
  // Only when signed_by_key; otherwise empty, for nothing of it may be used. Then every key of
  // content.manifest.Files has its SHA-256 text (64 lowercase hex digits) and size, every
  // delta entry's key is a key of Files, and content.release is 1 or more.
  SignedContent content;
  std::string signed_by;  // the fingerprint of the key that signed it
  // Why the manifest was not taken, for people (the manifest tool, the log); empty when it was.
  std::string problem;
};

// Reads the body as read_manifest does, and takes it only when it is a signed manifest and one of
// `keys` signed what it holds. A signed manifest is an object with exactly the members "url" (a
// text), "files" (texts), "sha256" (texts), "size" (whole numbers), all three with the same keys,
// "release" (a whole number, 1 or more), "signature" (base64 of the 64-byte Ed25519 signature)
// and, if it offers chunk indexes, "delta" (see ManifestResponse::Delta), each once and spelled
// just so; bytes after the object are ignored, as in every manifest.
SignedManifestReading read_signed_manifest(std::string_view body, std::span<const ManifestKey> keys);

// The SHA-256 text of a file's whole content, read in pieces; empty with `error` set on failure.
std::string file_sha256(const std::filesystem::path& path, std::error_code& error);

}  // namespace duskmire::update
