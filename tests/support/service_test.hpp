// The service as the page meets it: an App whose endpoints lie on a loopback portal, a recording
// shell context passed to its start-up hook, and a client folder inside a temporary folder.
#pragma once

#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "support/files.hpp"
#include "support/portal.hpp"
#include "support/recording_context.hpp"

namespace duskmire::test_support {

inline constexpr const char* kManifestPath = "/launcher_web_api/updater.php";
inline constexpr const char* kNewsPath = "/launcher_web_api/news.php";
inline constexpr const char* kStatusPath = "/launcher_web_api/status.php";
inline constexpr const char* kGiftPath = "/launcher_web_api/gift.php";

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : app(app::endpoints_for(portal.base())) { app.startup(context); }

  void serve_manifest(const nlohmann::json& manifest) {
    portal.set(kManifestPath, json_reply(manifest.dump()));
  }
  // Keys are UTF-8, which a char path is not on Windows.
  [[nodiscard]] std::filesystem::path client_file(std::string_view key) const {
    return std::filesystem::path(install_dir) / std::filesystem::path(std::u8string(key.begin(), key.end()));
  }

  Portal portal;
  TempDir temp;
  RecordingContext context;
  app::App app;
  const std::string install_dir = (temp / "client_files").string();
};

}  // namespace duskmire::test_support
