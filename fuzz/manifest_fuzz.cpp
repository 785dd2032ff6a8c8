// The update manifest comes from the portal as it pleases. Reading must never crash, must be
// repeatable, and what it reads must survive being written out and read again.
#include <nlohmann/json.hpp>

#include "invariant.hpp"
#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using duskmire::update::read_manifest;
  const std::string_view body = duskmire::fuzz::as_text(data, size);

  const auto reading = read_manifest(body);
  const auto again = read_manifest(body);
  FUZZ_EXPECT(reading.readable == again.readable);
  FUZZ_EXPECT(reading.manifest.URL == again.manifest.URL);
  FUZZ_EXPECT(reading.manifest.Files == again.manifest.Files);
  if (!reading.readable) return 0;

  // A readable manifest, written in its plain form, reads back as the same manifest, also with
  // bytes after it (only the first value counts).
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [key, crc] : reading.manifest.Files) files[key] = crc;
  const std::string plain = nlohmann::json{{"url", reading.manifest.URL}, {"files", files}}.dump();
  for (const std::string& written : {plain, plain + " trailing {\"files\": 5}"}) {
    const auto reread = read_manifest(written);
    FUZZ_EXPECT(reread.readable);
    FUZZ_EXPECT(reread.manifest.URL == reading.manifest.URL);
    FUZZ_EXPECT(reread.manifest.Files == reading.manifest.Files);
  }
  return 0;
}
