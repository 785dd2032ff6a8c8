#include "app/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/client_launch.hpp"
#include "net/query.hpp"
#include "update/check.hpp"
#include "update/client_path.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/native_file.hpp"

namespace duskmire::app {

namespace {

constexpr const char* kClientFolder = "client_files";

// The status address with its first "status.php" turned into "gift.php".
std::string gift_address(std::string status_url) {
  constexpr std::string_view kStatus = "status.php";
  if (const auto at = status_url.find(kStatus); at != std::string::npos) {
    status_url.replace(at, kStatus.size(), "gift.php");
  }
  return status_url;
}

// A gift reply of our own, refused, naming the failure. The message goes through the JSON
// library so that quotes, backslashes and control characters in it can never break the text.
std::string connection_error_text(const std::string& error) {
  const nlohmann::json message = "Connection error: " + error;
  return "{\"success\": false, \"message\": " +
         message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

}  // namespace

Endpoints endpoints_for(std::string_view portal_base) {
  const std::string base(portal_base);
  return {
      .api_url = base + "/launcher_web_api/updater.php",
      .news_url = base + "/launcher_web_api/news.php",
      .status_url = base + "/launcher_web_api/status.php",
  };
}

#ifndef DUSKMIRE_DOWNLOAD_STREAMS
#define DUSKMIRE_DOWNLOAD_STREAMS 1
#endif
const unsigned kDownloadStreams = DUSKMIRE_DOWNLOAD_STREAMS;

App::App(const Endpoints& endpoints, net::HttpClient::Options http_options, ReplyLimits limits,
         unsigned download_streams)
    : API_URL(endpoints.api_url),
      News_URL(endpoints.news_url),
      Status_URL(endpoints.status_url),
      limits_(limits),
      download_streams_(std::max(download_streams, 1u)),
      signed_updates_(!endpoints.manifest_key.empty()),
      manifest_key_(update::ManifestKey::parse(endpoints.manifest_key)),
      http_(std::move(http_options), abandon_.get_token()) {}

void App::startup(shell::Context& context) {
  ctx.store(&context);
  context.center_window();
}

void App::abandon_work() { abandon_.request_stop(); }

void App::emit(std::string_view event, nlohmann::json value) {
  shell::Context* const context = ctx.load();
  if (context == nullptr) return;
  nlohmann::json values = nlohmann::json::array();
  values.push_back(std::move(value));
  context->emit(event, std::move(values));
}

std::optional<std::vector<std::string>> App::CheckForUpdates(const std::string& installDir) {
  auto checked = check(installDir);
  if (!checked) return std::nullopt;
  return std::move(checked->stale);
}

std::optional<App::Checked> App::check(const std::string& installDir) {
  auto reply = http_.get_text(API_URL, limits_.manifest);
  // A manifest over its limit is treated like a server that cannot be reached.
  if (!reply.outcome.replied) {
    emit("updateError", "Failed to connect to update server.");
    return std::nullopt;
  }
  // Whatever the status; a body that broke off is read as far as it came.
  auto reading = read_update_manifest(reply.body);
  if (reading.error != nullptr) {
    emit("updateError", reading.error);
    return std::nullopt;
  }
  // A folder that cannot be made leaves every file missing, which the walk finds by itself.
  const std::filesystem::path folder = update::path_from_utf8(installDir);
  update::make_folders(folder);
  auto stale = update::find_stale(folder, reading.manifest.Files, abandon_.get_token());
  if (stale.empty() || abandon_.stop_requested()) return std::nullopt;
  return Checked{
      .stale = std::move(stale), .files = std::move(reading.manifest.Files), .sha256 = std::move(reading.sha256)};
}

App::UpdateManifest App::read_update_manifest(std::string_view body) const {
  constexpr const char* kInvalid = "Invalid JSON from server.";
  if (!signed_updates_) {
    auto reading = update::read_manifest(body);
    return {.manifest = std::move(reading.manifest), .error = reading.readable ? nullptr : kInvalid};
  }
  constexpr const char* kNotSigned = "The update server sent an update that is not signed by Duskmire.";
  if (!manifest_key_) return {.error = kNotSigned};
  auto reading = update::read_signed_manifest(body, *manifest_key_);
  switch (reading.trust) {
    case update::ManifestTrust::signed_by_key:
      return {.manifest = std::move(reading.manifest), .sha256 = std::move(reading.sha256)};
    case update::ManifestTrust::not_a_manifest:
      return {.error = kInvalid};
    case update::ManifestTrust::not_signed:
      break;
  }
  return {.error = kNotSigned};
}

bool App::DownloadUpdates(const std::string& installDir) {
  const auto first = http_.get_text(API_URL, limits_.manifest);
  if (!first.outcome.replied) return false;
  // Whether the first manifest reads is not asked: a failed reading leaves what it read, at worst
  // an empty base, and then every file request fails on its own. With a key, a manifest it did not
  // sign gives no base, and no file is requested at all.
  const auto first_manifest = read_update_manifest(first.body);
  const std::string base = update::download_base(first_manifest.manifest.URL);
  const bool base_trusted = !signed_updates_ || first_manifest.error == nullptr;

  const auto checked = check(installDir);
  // Opened once for the whole download: every file is written beneath it, through no link that
  // another user made.
  std::error_code folder_error;
  const auto folder = update::native::ClientFolder::open(update::path_from_utf8(installDir), folder_error);
  // What a launcher that was killed mid-download left behind; this one's files are made afresh.
  update::remove_abandoned_temporaries(folder);
  if (!checked) {
    emit("updateProgress", 100);
    return true;
  }
  const std::vector<std::string>& stale = checked->stale;
  const std::size_t count = stale.size();
  std::vector<update::FileRequest> files(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = stale[i];
    files[i].address = update::file_address(base, key);
    files[i].target = update::client_file_relative(key);
    // The body must be the file the manifest that listed it promised, or it replaces nothing.
    files[i].checks.push_back(update::crc_check(checked->files.at(key)));
    if (signed_updates_) {
      // And with a key, the bytes the operator signed: a CRC-32 is easily matched by anyone.
      if (base_trusted) {
        files[i].checks.push_back(update::sha256_check(checked->sha256.at(key)));
      } else {
        files[i].target.reset();
      }
    }
  }
  // A file that fails keeps its old content and is listed again by the next check.
  std::size_t failed = 0;
  update::fetch_files(
      http_, folder, files, download_streams_,
      [&](std::size_t i) { emit("updateText", "Downloading " + stale[i] + "..."); },
      [&](std::size_t i, update::FetchResult result) {
        if (result != update::FetchResult::replaced) ++failed;
        emit("updateProgress", static_cast<double>(i + 1) / static_cast<double>(count) * 100.0);
      });
  if (failed != 0) {
    // The client is not whole: say so rather than call it ready.
    emit("updateError", "Failed to download " + std::to_string(failed) + " of " + std::to_string(count) +
                            (count == 1 ? " file" : " files") + ". Please try again.");
    return true;
  }
  emit("updateText", "Game is Ready!");
  return true;
}

std::string App::FetchNews() {
  auto reply = http_.get_text(News_URL, limits_.portal);
  return reply.outcome.replied ? std::move(reply.body) : "{}";
}

std::string App::FetchStatus() {
  auto reply = http_.get_text(Status_URL, limits_.portal);
  return reply.outcome.replied ? std::move(reply.body) : "{}";
}

std::string App::ClaimGift(const std::string& characterName, const std::string& giftId) {
  const std::string address = gift_address(Status_URL) + "?" +
                              net::encode_query({{"name", characterName}, {"gift_id", giftId}});
  auto reply = http_.get_text(address, limits_.portal);
  return reply.outcome.replied ? std::move(reply.body) : connection_error_text(reply.outcome.error);
}

std::string App::GetInstallDir(const std::string& /*folderHint*/) { return kClientFolder; }

bool App::LaunchGame(const std::string& installDir) {
  if (!start_game_client(installDir)) {
    emit("updateError", "Failed to start client.");
    return false;
  }
  // The client runs on its own now. End here and now: no destructors, no pending call answered.
  std::_Exit(0);
}

shell::BoundObject App::bind() {
  using Arguments = std::vector<std::string>;
  using nlohmann::json;
  return {
      .name = "App",
      .methods = {
          {"CheckForUpdates", 1,
           [this](Arguments a) -> json {
             auto stale = CheckForUpdates(a[0]);
             return stale ? json(std::move(*stale)) : json(nullptr);
           }},
          {"ClaimGift", 2, [this](Arguments a) -> json { return ClaimGift(a[0], a[1]); }},
          {"DownloadUpdates", 1, [this](Arguments a) -> json { return DownloadUpdates(a[0]); }},
          {"FetchNews", 0, [this](Arguments) -> json { return FetchNews(); }},
          {"FetchStatus", 0, [this](Arguments) -> json { return FetchStatus(); }},
          {"GetInstallDir", 1, [this](Arguments a) -> json { return GetInstallDir(a[0]); }},
          {"LaunchGame", 1, [this](Arguments a) -> json { return LaunchGame(a[0]); }},
      },
  };
}

}  // namespace duskmire::app
