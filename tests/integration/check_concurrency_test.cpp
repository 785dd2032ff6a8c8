// The check's worker pool as the service uses it: files of every size, some cut into ranges that
// several workers hash, answered in walk order with the manifest's own keys. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/service_test.hpp"

namespace duskmire::test_support {
namespace {

using nlohmann::json;

class CheckConcurrency : public ServiceTest {};

std::string content(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 + (i >> 12));
  return bytes;
}

TEST_F(CheckConcurrency, ListsStaleFilesOfEverySizeInWalkOrder) {
  constexpr std::size_t kMiB = 1 << 20;
  json files = json::object();
  std::set<std::string> stale;
  // Large files, cut into ranges: one intact, one whose last byte changed, one cut short.
  const std::string large = content(40 * kMiB + 5, 'L');
  std::string changed = large;
  changed.back() ^= 1;
  write_file(client_file("archives/intact.pak"), large);
  write_file(client_file("archives/last-byte.pak"), changed);
  write_file(client_file("archives/short.pak"), std::string_view(large).substr(0, 30 * kMiB));
  for (const char* key : {"archives/intact.pak", "archives/last-byte.pak", "archives/short.pak"}) {
    files[key] = zlib_crc_text(large);
  }
  stale.insert({"archives/last-byte.pak", "archives/short.pak"});
  // Many small files, keys with backslashes: every seventh missing, every fifth changed.
  for (int i = 0; i < 120; ++i) {
    const std::string name = std::to_string(1000 + i) + ".spr";
    const std::string bytes = content(static_cast<std::size_t>(1 + i * 97), static_cast<char>(i));
    files["sprites\\" + name] = zlib_crc_text(bytes);
    if (i % 7 == 0 || i % 5 == 0) stale.insert("sprites\\" + name);
    if (i % 7 != 0) write_file(client_file("sprites/" + name), i % 5 == 0 ? bytes + "!" : bytes);
  }
  std::filesystem::create_directories(client_file("textures/folder.png"));
  files["textures/folder.png"] = "00000000";
  stale.insert("textures/folder.png");
  // The walk follows the manifest's key order, and so does the answer.
  std::vector<std::string> expected;
  for (const auto& [key, crc] : files.items()) {
    if (stale.contains(key)) expected.push_back(key);
  }
  serve_manifest({{"url", portal.url("/files")}, {"files", files}});

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(app.CheckForUpdates(install_dir), std::optional(expected));
  }
  EXPECT_EQ(context.events(), std::vector<RecordedEvent>{});
}

}  // namespace
}  // namespace duskmire::test_support
