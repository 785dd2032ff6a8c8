// A signed manifest comes from the portal as it pleases too, and whoever controls the replies
// crafts it. Reading must never crash and must be repeatable; a refused manifest gives nothing to
// act on; a taken one is exactly what the plain reading reads, signed over what it holds, and
// stops being taken when any of its content changes. The key is the tests' own (its secret half
// is public), so the seeds can hold manifests that verify.
#include <cstdint>
#include <vector>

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
  const std::vector<ManifestKey> keys = {secret_key().public_key()};

  const SignedManifestReading reading = read_signed_manifest(body, keys);
  const SignedManifestReading again = read_signed_manifest(body, keys);
  FUZZ_EXPECT(reading.trust == again.trust);
  FUZZ_EXPECT(reading.content.manifest.URL == again.content.manifest.URL &&
              reading.content.manifest.Files == again.content.manifest.Files &&
              reading.content.manifest.Delta == again.content.manifest.Delta);
  FUZZ_EXPECT(reading.content.sha256 == again.content.sha256 && reading.content.size == again.content.size &&
              reading.content.release == again.content.release);

  const ManifestReading plain = read_manifest(body);
  FUZZ_EXPECT((reading.trust == ManifestTrust::not_a_manifest) == !plain.readable);
  const SignedContent& content = reading.content;
  if (reading.trust != ManifestTrust::signed_by_key) {
    FUZZ_EXPECT(content.manifest.URL.empty() && content.manifest.Files.empty() && content.manifest.Delta.empty() &&
                content.sha256.empty() && content.size.empty() && content.release == 0);
    FUZZ_EXPECT(!reading.problem.empty());
    return 0;
  }

  // Taken: what the launcher acts on is what any launcher reads, with a SHA-256 and a size for
  // every file, delta entries only for listed files, and a release.
  FUZZ_EXPECT(content.manifest.URL == plain.manifest.URL && content.manifest.Files == plain.manifest.Files &&
              content.manifest.Delta == plain.manifest.Delta);
  FUZZ_EXPECT(content.sha256.size() == content.manifest.Files.size());
  FUZZ_EXPECT(content.size.size() == content.manifest.Files.size());
  FUZZ_EXPECT(content.release >= 1);
  for (const auto& [name, crc] : content.manifest.Files) FUZZ_EXPECT(content.sha256.contains(name) && content.size.contains(name));
  for (const auto& [name, entry] : content.manifest.Delta) FUZZ_EXPECT(content.manifest.Files.contains(name));

  // Written out afresh it is the same signed manifest; with its url or release changed it is no
  // longer taken.
  const std::string written = write_signed_manifest(content, secret_key());
  const SignedManifestReading reread = read_signed_manifest(written, keys);
  FUZZ_EXPECT(reread.trust == ManifestTrust::signed_by_key);
  FUZZ_EXPECT(reread.content.manifest.URL == content.manifest.URL && reread.content.manifest.Files == content.manifest.Files &&
              reread.content.manifest.Delta == content.manifest.Delta);
  FUZZ_EXPECT(reread.content.sha256 == content.sha256 && reread.content.size == content.size &&
              reread.content.release == content.release);
  nlohmann::json changed = nlohmann::json::parse(written);
  changed["url"] = content.manifest.URL + "x";
  FUZZ_EXPECT(read_signed_manifest(changed.dump(), keys).trust == ManifestTrust::not_signed);
  changed = nlohmann::json::parse(written);
  changed["release"] = content.release + 1;
  FUZZ_EXPECT(content.release == UINT64_MAX || read_signed_manifest(changed.dump(), keys).trust == ManifestTrust::not_signed);
  return 0;
}
