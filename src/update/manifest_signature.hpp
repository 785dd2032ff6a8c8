// Signed update manifests: the operator signs the manifest offline with an Ed25519 key, and a
// launcher built with the public key takes only a manifest that key signed, and only files whose
// SHA-256 the signed manifest names. The format and its canonical byte form are described in
// docs/signed-updates.md. The signatures are libsodium's; SHA-256 is sha256.hpp's.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/sha256.hpp"

namespace duskmire::update {

// An Ed25519 public key, the one a launcher is built with.
class ManifestKey {
 public:
  static constexpr std::size_t kSize = 32;

  // From its text: standard base64 (44 characters with the "=") or 64 hexadecimal digits, with
  // blanks around it allowed (a key file's line end). Nothing for any other text.
  static std::optional<ManifestKey> parse(std::string_view text);

  [[nodiscard]] const std::array<unsigned char, kSize>& bytes() const { return bytes_; }
  // The base64 text, as keygen writes it into NAME.pub.
  [[nodiscard]] std::string text() const;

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

// The bytes the signature covers: the url, and for each key of `files` in ascending byte order,
// the key, its CRC text and its SHA-256 text (empty where `sha256` has none), each written as a
// netstring, after a netstring naming this form. Equal manifests give equal bytes however they are
// laid out; see docs/signed-updates.md.
std::string manifest_signed_bytes(std::string_view url, const std::map<std::string, std::string>& files,
                                  const Sha256Texts& sha256);

// The signed manifest's body as duskmire-manifest writes it: members in name order, two blanks of
// indentation, a line end after it.
std::string write_signed_manifest(const ManifestResponse& manifest, const Sha256Texts& sha256,
                                  const ManifestSecretKey& key);

enum class ManifestTrust {
  signed_by_key,   // the manifest is the key's, as it stands
  not_a_manifest,  // the body is no manifest even unsigned (read_manifest finds it unreadable)
  not_signed,      // a manifest, but not one the key signed
};

struct SignedManifestReading {
  ManifestTrust trust = ManifestTrust::not_a_manifest;
  // Only when signed_by_key; otherwise empty, for nothing of it may be used.
  ManifestResponse manifest;
  Sha256Texts sha256;  // one text for each key of manifest.Files: 64 lowercase hex digits
  // Why the manifest was not taken, for people (the manifest tool); empty when it was.
  std::string problem;
};

// Reads the body as read_manifest does, and takes it only when it is a signed manifest and `key`'s
// signature covers what it holds. A signed manifest is an object with exactly the members "url"
// (a text), "files", "sha256" (objects with the same keys and text values, each SHA-256 written as
// 64 lowercase hex digits) and "signature" (base64 of the 64-byte Ed25519 signature), each once
// and spelled just so; bytes after the object are ignored, as in every manifest.
SignedManifestReading read_signed_manifest(std::string_view body, const ManifestKey& key);

// Passes when the body's SHA-256 text is exactly `expected_sha256`, the signed manifest's text.
std::unique_ptr<BodyCheck> sha256_check(std::string expected_sha256);

// The SHA-256 text of a file's whole content, read in pieces; empty with `error` set on failure.
std::string file_sha256(const std::filesystem::path& path, std::error_code& error);

}  // namespace duskmire::update
