// A signed manifest comes from the portal as it pleases too, and whoever controls the replies
// crafts it. Reading must never crash and must be repeatable; a refused manifest gives nothing to
// act on; a taken one is exactly what the plain reading reads, signed over what it holds, and
// stops being taken when any of its content changes. The key is the tests' own (its secret half
// is public), so the seeds can hold manifests that verify.
#include <nlohmann/json.hpp>

#include "invariant.hpp"
#include "update/manifest_signature.hpp"

namespace {

using namespace duskmire::update;

// tests/e2e/signing/test.key
constexpr const char* kTestSecretKey =
    "6McUuINzeLBdLZCWqAbp12MXPvShVCCH2mQbzeP59YoN9D1vumApRLYc538PFBGF1qztD8MeG780NDOgMiSj7Q==";

const ManifestSecretKey& secret_key() {
  static const ManifestSecretKey key = *ManifestSecretKey::parse(kTestSecretKey);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view body = duskmire::fuzz::as_text(data, size);
  const ManifestKey key = secret_key().public_key();

  const SignedManifestReading reading = read_signed_manifest(body, key);
  const SignedManifestReading again = read_signed_manifest(body, key);
  FUZZ_EXPECT(reading.trust == again.trust);
  FUZZ_EXPECT(reading.manifest.URL == again.manifest.URL && reading.manifest.Files == again.manifest.Files);
  FUZZ_EXPECT(reading.sha256 == again.sha256);

  const ManifestReading plain = read_manifest(body);
  FUZZ_EXPECT((reading.trust == ManifestTrust::not_a_manifest) == !plain.readable);
  if (reading.trust != ManifestTrust::signed_by_key) {
    FUZZ_EXPECT(reading.manifest.URL.empty() && reading.manifest.Files.empty() && reading.sha256.empty());
    FUZZ_EXPECT(!reading.problem.empty());
    return 0;
  }

  // Taken: what the launcher acts on is what any launcher reads, with a SHA-256 for every file.
  FUZZ_EXPECT(reading.manifest.URL == plain.manifest.URL && reading.manifest.Files == plain.manifest.Files);
  FUZZ_EXPECT(reading.sha256.size() == reading.manifest.Files.size());
  for (const auto& [name, crc] : reading.manifest.Files) FUZZ_EXPECT(reading.sha256.contains(name));

  // Written out afresh it is the same signed manifest; with its url changed it is no longer taken.
  const std::string written = write_signed_manifest(reading.manifest, reading.sha256, secret_key());
  const SignedManifestReading reread = read_signed_manifest(written, key);
  FUZZ_EXPECT(reread.trust == ManifestTrust::signed_by_key);
  FUZZ_EXPECT(reread.manifest.URL == reading.manifest.URL && reread.manifest.Files == reading.manifest.Files);
  FUZZ_EXPECT(reread.sha256 == reading.sha256);
  nlohmann::json changed = nlohmann::json::parse(written);
  changed["url"] = reading.manifest.URL + "x";
  FUZZ_EXPECT(read_signed_manifest(changed.dump(), key).trust == ManifestTrust::not_signed);
  return 0;
}
