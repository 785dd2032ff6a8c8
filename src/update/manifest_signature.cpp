#include "update/manifest_signature.hpp"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "update/native_file.hpp"

namespace duskmire::update {

namespace {

// The first text of the signed bytes: names the form, so that a signature made for anything else
// (another format, the first form, which signed neither sizes nor a release) can never pass for a
// manifest's.
constexpr std::string_view kSignedForm = "duskmire-manifest-signature-2";
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;

// libsodium picks its implementations once; it may be asked from any thread, and again.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium cannot start");
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Exactly `size` bytes from standard base64 with its padding, nothing before or after.
template <std::size_t size>
bool from_base64(std::string_view text, std::array<unsigned char, size>& out) {
  ensure_sodium();
  std::size_t length = 0;
  const char* end = nullptr;
  if (text.size() != sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL) - 1) return false;
  return sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                           sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == size && end == text.data() + text.size();
}

std::string to_base64(const unsigned char* bytes, std::size_t size) {
  ensure_sodium();
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.pop_back();  // the terminating NUL
  return text;
}

bool is_sha256_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void append_netstring(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
  out += ',';
}

// Member names as the manifest tool shows them: JSON text, so that odd bytes stay readable.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Why a well-read body is not a signed manifest in the expected shape; empty when it is one.
std::string shape_problem(const SignedManifestMembers& members) {
  constexpr std::string_view kRequired[] = {"url", "files", "sha256", "size", "release", "signature"};
  constexpr std::string_view kOptional = "delta";
  std::map<std::string, int> counts;
  for (const std::string& name : members.member_names) ++counts[name];
  for (const auto& [name, count] : counts) {
    if (name != kOptional && std::find(std::begin(kRequired), std::end(kRequired), name) == std::end(kRequired)) {
      return "the member " + quoted(name) + " is not part of a signed manifest";
    }
    if (count > 1) return "the member " + quoted(name) + " stands more than once";
  }
  if (!counts.contains("signature")) return "the manifest is not signed (it has no \"signature\" member)";
  if (!counts.contains("size") && !counts.contains("release")) {
    return "the manifest is signed in the first form, without sizes and a release: sign it again with this "
           "duskmire-manifest";
  }
  for (const std::string_view name : kRequired) {
    if (!counts.contains(std::string(name))) return "the member \"" + std::string(name) + "\" is missing";
  }
  if (!members.delta_problem.empty()) return members.delta_problem;
  if (!members.strict) {
    return "a member has the wrong type, or a key stands twice in \"files\", \"sha256\" or \"size\"";
  }
  if (*members.release == 0) return "the release is 0; releases count from 1";
  const auto& files = members.reading.manifest.Files;
  for (const auto& [key, crc] : files) {
    const auto sha256 = members.sha256.find(key);
    if (sha256 == members.sha256.end()) return "\"sha256\" has no entry for the file " + quoted(key);
    if (!is_sha256_text(sha256->second)) {
      return "the SHA-256 of " + quoted(key) + " is not 64 lowercase hexadecimal digits";
    }
    if (!members.size.contains(key)) return "\"size\" has no entry for the file " + quoted(key);
  }
  for (const auto& [key, sha256] : members.sha256) {
    if (!files.contains(key)) return "\"sha256\" names " + quoted(key) + ", which \"files\" does not list";
  }
  for (const auto& [key, size] : members.size) {
    if (!files.contains(key)) return "\"size\" names " + quoted(key) + ", which \"files\" does not list";
  }
  return {};
}

}  // namespace

std::optional<ManifestKey> ManifestKey::parse(std::string_view text) {
  ensure_sodium();
  text = trimmed(text);
  ManifestKey key;
  if (text.size() == 2 * kSize) {
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_hex2bin(key.bytes_.data(), kSize, text.data(), text.size(), nullptr, &length, &end) == 0 &&
        length == kSize && end == text.data() + text.size()) {
      return key;
    }
    return std::nullopt;
  }
  if (from_base64(text, key.bytes_)) return key;
  return std::nullopt;
}

std::optional<std::vector<ManifestKey>> ManifestKey::parse_list(std::string_view text) {
  constexpr std::string_view kSeparators = ", \t\r\n";
  std::vector<ManifestKey> keys;
  for (std::size_t at = text.find_first_not_of(kSeparators); at != std::string_view::npos;
       at = text.find_first_not_of(kSeparators, at)) {
    const std::size_t end = std::min(text.find_first_of(kSeparators, at), text.size());
    auto key = parse(text.substr(at, end - at));
    if (!key) return std::nullopt;
    keys.push_back(*key);
    at = end;
  }
  if (keys.empty()) return std::nullopt;
  return keys;
}

std::string ManifestKey::text() const { return to_base64(bytes_.data(), bytes_.size()); }

std::string ManifestKey::hex() const { return hex_text(bytes_); }

std::string ManifestKey::fingerprint() const {
  Sha256 hash;
  hash.update(hex());
  return hash.text().substr(0, 16);
}

ManifestSecretKey::ManifestSecretKey(ManifestSecretKey&& other) noexcept : bytes_(other.bytes_) {
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
}

ManifestSecretKey& ManifestSecretKey::operator=(ManifestSecretKey&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = other.bytes_;
  sodium_memzero(other.bytes_.data(), other.bytes_.size());
  return *this;
}

ManifestSecretKey::~ManifestSecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

ManifestSecretKey ManifestSecretKey::generate() {
  ensure_sodium();
  ManifestSecretKey key;
  std::array<unsigned char, ManifestKey::kSize> public_key{};
  crypto_sign_keypair(public_key.data(), key.bytes_.data());
  return key;
}

std::optional<ManifestSecretKey> ManifestSecretKey::parse(std::string_view text) {
  ManifestSecretKey key;
  if (!from_base64(trimmed(text), key.bytes_)) return std::nullopt;
  // The public half stored in the key must be the one its seed makes: a damaged key file would
  // otherwise sign with a key that nobody can check.
  std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
  std::array<unsigned char, ManifestKey::kSize> public_key{};
  std::array<unsigned char, kSize> remade{};
  crypto_sign_ed25519_sk_to_seed(seed.data(), key.bytes_.data());
  crypto_sign_seed_keypair(public_key.data(), remade.data(), seed.data());
  const bool same = sodium_memcmp(remade.data(), key.bytes_.data(), kSize) == 0;
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(remade.data(), remade.size());
  if (!same) return std::nullopt;
  return key;
}

ManifestKey ManifestSecretKey::public_key() const {
  ManifestKey key;
  std::copy_n(bytes_.data() + crypto_sign_SEEDBYTES, ManifestKey::kSize, key.bytes_.begin());
  return key;
}

std::string ManifestSecretKey::text() const { return to_base64(bytes_.data(), bytes_.size()); }

std::string ManifestSecretKey::sign(std::string_view message) const {
  ensure_sodium();
  std::array<unsigned char, kSignatureSize> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), bytes_.data());
  return to_base64(signature.data(), signature.size());
}

std::string manifest_signed_bytes(const SignedContent& content) {
  const ManifestResponse& manifest = content.manifest;
  std::string out;
  append_netstring(out, kSignedForm);
  append_netstring(out, manifest.URL);
  append_netstring(out, std::to_string(content.release));
  const auto text_of = [](const auto& map, const std::string& key) -> std::string_view {
    const auto found = map.find(key);
    return found == map.end() ? std::string_view() : std::string_view(found->second);
  };
  // std::map orders std::string keys by their bytes taken as unsigned: the order the form names.
  for (const auto& [key, crc] : manifest.Files) {
    append_netstring(out, key);
    append_netstring(out, crc);
    append_netstring(out, text_of(content.sha256, key));
    const auto size = content.size.find(key);
    append_netstring(out, size == content.size.end() ? std::string() : std::to_string(size->second));
    const auto delta = manifest.Delta.find(key);
    if (delta == manifest.Delta.end()) {
      for (int empty = 0; empty < 3; ++empty) append_netstring(out, {});
    } else {
      append_netstring(out, delta->second.index);
      append_netstring(out, delta->second.sha256);
      append_netstring(out, std::to_string(delta->second.size));
    }
  }
  return out;
}

std::string write_signed_manifest(const SignedContent& content, const ManifestSecretKey& key) {
  const ManifestResponse& manifest = content.manifest;
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [name, crc] : manifest.Files) files[name] = crc;
  nlohmann::json digests = nlohmann::json::object();
  for (const auto& [name, text] : content.sha256) digests[name] = text;
  nlohmann::json sizes = nlohmann::json::object();
  for (const auto& [name, size] : content.size) sizes[name] = size;
  nlohmann::json document = {
      {"url", manifest.URL},
      {"files", std::move(files)},
      {"sha256", std::move(digests)},
      {"size", std::move(sizes)},
      {"release", content.release},
      {"signature", key.sign(manifest_signed_bytes(content))},
  };
  if (!manifest.Delta.empty()) {
    nlohmann::json delta = nlohmann::json::object();
    for (const auto& [name, entry] : manifest.Delta) {
      delta[name] = {{"index", entry.index}, {"sha256", entry.sha256}, {"size", entry.size}};
    }
    document["delta"] = std::move(delta);
  }
  return document.dump(2) + "\n";  // json objects keep their members sorted: the output is stable
}

SignedManifestReading read_signed_manifest(std::string_view body, std::span<const ManifestKey> keys) {
  ensure_sodium();
  SignedManifestReading result;
  SignedManifestMembers members = read_signed_manifest_members(body);
  if (!members.reading.readable) {
    result.problem = "not an update manifest: " + members.reading.problem;
    return result;
  }
  result.trust = ManifestTrust::not_signed;
  result.problem = shape_problem(members);
  if (!result.problem.empty()) return result;

  std::array<unsigned char, kSignatureSize> signature{};
  if (!from_base64(members.signature, signature)) {
    result.problem = "the signature is not base64 of 64 bytes";
    return result;
  }
  SignedContent content{.manifest = std::move(members.reading.manifest),
                        .sha256 = std::move(members.sha256),
                        .size = std::move(members.size),
                        .release = *members.release};
  const std::string bytes = manifest_signed_bytes(content);
  for (const ManifestKey& key : keys) {
    if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), key.bytes().data()) == 0) {
      result.trust = ManifestTrust::signed_by_key;
      result.problem.clear();
      result.signed_by = key.fingerprint();
      result.content = std::move(content);
      return result;
    }
  }
  result.problem = keys.size() == 1 ? "the signature does not match this manifest and key"
                                    : "the signature does not match this manifest and any of the " +
                                          std::to_string(keys.size()) + " keys";
  return result;
}

std::string file_sha256(const std::filesystem::path& path, std::error_code& error) {
  error.clear();
  native::InputFile file = native::InputFile::open(path, error);
  if (error) return {};
  Sha256 hash;
  std::vector<unsigned char> piece(std::size_t{1} << 20);
  for (;;) {
    const std::size_t got = file.read(piece, error);
    if (error) return {};
    if (got == 0) break;
    hash.update(std::span<const unsigned char>(piece.data(), got));
  }
  return hash.text();
}

}  // namespace duskmire::update
