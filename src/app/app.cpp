#include "app/app.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "app/client_launch.hpp"
#include "net/query.hpp"
#include "update/check.hpp"
#include "update/client_path.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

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

App::App(const Endpoints& endpoints, net::HttpClient::Options http_options, ReplyLimits limits)
    : API_URL(endpoints.api_url),
      News_URL(endpoints.news_url),
      Status_URL(endpoints.status_url),
      limits_(limits),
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
  const auto reply = http_.get_text(API_URL, limits_.manifest);
  // A manifest over its limit is treated like a server that cannot be reached.
  if (!reply.outcome.replied) {
    emit("updateError", "Failed to connect to update server.");
    return std::nullopt;
  }
  // Whatever the status; a body that broke off is read as far as it came.
  const auto reading = update::read_manifest(reply.body);
  if (!reading.readable) {
    emit("updateError", "Invalid JSON from server.");
    return std::nullopt;
  }
  // A folder that cannot be made leaves every file missing, which the walk finds by itself.
  const std::filesystem::path folder = update::path_from_utf8(installDir);
  update::make_folders(folder);
  auto stale = update::find_stale(folder, reading.manifest.Files, abandon_.get_token());
  if (stale.empty() || abandon_.stop_requested()) return std::nullopt;
  return stale;
}

bool App::DownloadUpdates(const std::string& installDir) {
  const auto first = http_.get_text(API_URL, limits_.manifest);
  if (!first.outcome.replied) return false;
  // Whether the first manifest reads is not asked: a failed reading leaves what it read, at worst
  // an empty base, and then every file request fails on its own.
  const std::string base = update::download_base(update::read_manifest(first.body).manifest.URL);

  const auto stale = CheckForUpdates(installDir);
  // What a launcher that was killed mid-download left behind; this one's files are made afresh.
  update::remove_abandoned_temporaries(installDir);
  if (!stale) {
    emit("updateProgress", 100);
    return true;
  }
  const std::size_t count = stale->size();
  std::size_t failed = 0;
  for (std::size_t done = 1; done <= count; ++done) {
    const std::string& key = (*stale)[done - 1];
    const auto target = update::client_file_path(update::path_from_utf8(installDir), key);
    if (target) update::make_folders(target->parent_path());
    emit("updateText", "Downloading " + key + "...");
    // A file that fails keeps its old content and is listed again by the next check.
    const bool replaced =
        target && update::fetch_file(http_, update::file_address(base, key), *target) == update::FetchResult::replaced;
    if (!replaced) ++failed;
    emit("updateProgress", static_cast<double>(done) / static_cast<double>(count) * 100.0);
  }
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
