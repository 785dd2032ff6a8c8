#include "app/app.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>

#include "app/client_launch.hpp"
#include "app/download_progress.hpp"
#include "app/free_memory.hpp"
#include "log/launcher_log.hpp"
#include "net/query.hpp"
#include "state/state_folder.hpp"
#include "update/address.hpp"
#include "update/check.hpp"
#include "update/client_path.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"
#include "update/native_file.hpp"
#include "update/release_memory.hpp"
#include "update/temporaries.hpp"
#include "update/verified_files.hpp"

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

// A failed request as the log may hold it: the address without credentials, and libcurl's words.
std::string failure_of(const std::string& address, const net::HttpClient::Outcome& outcome) {
  const std::string& asked = outcome.failed_at.empty() ? address : outcome.failed_at;
  std::string text = "GET " + log::address(asked);
  if (asked != address) text += " (asked as " + log::address(address) + ")";
  if (outcome.status != 0) text += ", HTTP status " + std::to_string(outcome.status);
  text += outcome.cause.empty() ? std::string(": no reply") : ": " + outcome.cause;
  return text;
}

// A portal request (news, status, gift): a failure, and an error status whose body still goes to
// the page, are written down.
void log_portal_reply(const char* what, const std::string& address, const net::HttpClient::Outcome& outcome) {
  if (!outcome.replied) {
    log::error(std::string(what) + " request failed: " + failure_of(address, outcome));
  } else if (outcome.status >= 400) {
    log::warning(std::string(what) + " request answered with HTTP status " + std::to_string(outcome.status) + ": GET " +
                 log::address(address));
  }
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
         unsigned download_streams, std::filesystem::path state_folder)
    : API_URL(endpoints.api_url),
      News_URL(endpoints.news_url),
      Status_URL(endpoints.status_url),
      limits_(limits),
      download_streams_(std::max(download_streams, 1u)),
      signed_updates_(!endpoints.manifest_key.empty()),
      manifest_keys_(update::ManifestKey::parse_list(endpoints.manifest_key).value_or(std::vector<update::ManifestKey>{})),
      state_folder_(state_folder.empty() ? state::state_folder() : std::move(state_folder)),
      http_(std::move(http_options), abandon_.get_token()) {
  if (signed_updates_ && manifest_keys_.empty()) {
    log::error("the manifest keys built in cannot be read: no update manifest will be taken");
  }
}

std::filesystem::path App::state_file(const char* name) const {
  return state_folder_.empty() ? std::filesystem::path() : state_folder_ / name;
}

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
  std::optional<std::vector<std::string>> stale;
  if (checked && !checked->stale.empty()) stale = std::move(checked->stale);
  checked.reset();
  return_free_memory();
  return stale;
}

std::optional<App::Checked> App::check(const std::string& installDir, net::HttpClient::TextReply* fetched) {
  net::HttpClient::TextReply reply = fetched != nullptr ? std::move(*fetched) : http_.get_text(API_URL, limits_.manifest);
  // A manifest over its limit is treated like a server that cannot be reached.
  if (!reply.outcome.replied) {
    log::error("update manifest request failed: " + failure_of(API_URL, reply.outcome));
    emit("updateError", "Failed to connect to update server.");
    return std::nullopt;
  }
  // Whatever the status; a body that broke off is read as far as it came. The body goes as soon as
  // it is read: a manifest of millions of entries costs its records, not its text as well.
  auto reading = read_update_manifest(reply.body, reply.outcome.status);
  reply.body = std::string();
  if (reading.error != nullptr) {
    emit("updateError", reading.error);
    return std::nullopt;
  }
  // A folder that cannot be made leaves every file missing, which the walk finds by itself.
  const std::filesystem::path folder = update::path_from_utf8(installDir);
  update::make_folders(folder);
  std::vector<std::string> stale;
  if (signed_updates_) {
    auto verified = update::VerifiedFiles::load(state_file(update::VerifiedFiles::kFileName), folder);
    stale = update::find_stale_signed(folder, reading.content, verified, abandon_.get_token());
    verified.save();
    // A client found whole at this release is installed: an older one is refused from now on.
    if (stale.empty() && !abandon_.stop_requested()) {
      update::release_memory::remember(state_file(update::release_memory::kFileName), API_URL,
                                       reading.content.release);
    }
  } else {
    stale = update::find_stale(folder, reading.content.manifest.Files, abandon_.get_token());
  }
  if (abandon_.stop_requested()) return std::nullopt;
  return Checked{.stale = std::move(stale), .content = std::move(reading.content)};
}

App::UpdateManifest App::read_update_manifest(std::string_view body, long status) const {
  constexpr const char* kInvalid = "Invalid JSON from server.";
  const std::string from = "update manifest from " + log::address(API_URL) + " (HTTP status " + std::to_string(status) + ")";
  UpdateManifest result;
  if (!signed_updates_) {
    auto reading = update::read_manifest(body);
    if (!reading.readable) {
      log::error(from + " is unreadable: " + reading.problem);
      result.error = kInvalid;
    }
    result.content.manifest = std::move(reading.manifest);
  } else {
    if (manifest_keys_.empty()) {
      log::error(from + " refused: the manifest keys built in cannot be read");
      return {.error = kNotSignedText};
    }
    auto reading = update::read_signed_manifest(body, manifest_keys_);
    switch (reading.trust) {
      case update::ManifestTrust::signed_by_key:
        break;
      case update::ManifestTrust::not_a_manifest:
        log::error(from + " is unreadable: " + reading.problem);
        return {.error = kInvalid};
      case update::ManifestTrust::not_signed:
        log::error(from + " refused: " + reading.problem);
        return {.error = kNotSignedText};
    }
    const auto highest = update::release_memory::highest(state_file(update::release_memory::kFileName), API_URL);
    if (highest && reading.content.release < *highest) {
      log::error(from + " refused: it is release " + std::to_string(reading.content.release) +
                 ", older than release " + std::to_string(*highest) + " installed before");
      return {.error = kOlderReleaseText};
    }
    result.content = std::move(reading.content);
  }
  // The indexes lie beside the manifest: relative addresses are the manifest's own address's.
  for (auto entry = result.content.manifest.Delta.begin(); entry != result.content.manifest.Delta.end();) {
    if (auto address = update::resolve_reference(API_URL, entry->second.index)) {
      entry->second.index = std::move(*address);
      ++entry;
    } else {
      entry = result.content.manifest.Delta.erase(entry);
    }
  }
  return result;
}

bool App::DownloadUpdates(const std::string& installDir) {
  const bool answer = download(installDir);
  return_free_memory();
  return answer;
}

bool App::download(const std::string& installDir) {
  // A download that cannot fetch the manifest says so, as a check does: the page would otherwise
  // wait for an event that never comes.
  const auto unreachable = [this](const net::HttpClient::Outcome& outcome) {
    log::error("update manifest request failed: " + failure_of(API_URL, outcome));
    emit("updateError", "Failed to connect to update server.");
    return false;
  };
  std::string base;
  std::optional<Checked> checked;
  if (signed_updates_) {
    // With a key one manifest decides: the base, the hashes and the sizes all come from the
    // signed manifest that gave the stale list, read once.
    auto reply = http_.get_text(API_URL, limits_.manifest);
    if (!reply.outcome.replied) return unreachable(reply.outcome);
    checked = check(installDir, &reply);
    if (checked) base = update::download_base(checked->content.manifest.URL);
  } else {
    const auto first = http_.get_text(API_URL, limits_.manifest);
    if (!first.outcome.replied) return unreachable(first.outcome);
    // Whether the first manifest reads is not asked: a failed reading leaves what it read, at
    // worst an empty base, and then every file request fails on its own.
    base = update::download_base(update::read_manifest(first.body).manifest.URL);
    checked = check(installDir);
  }
  // Opened once for the whole download: every file is written beneath it, through no link that
  // another user made.
  std::error_code folder_error;
  const auto folder = update::native::ClientFolder::open(update::path_from_utf8(installDir), folder_error);
  if (!checked || checked->stale.empty()) {
    // What a launcher that was killed mid-download left behind. After a failed check nobody
    // knows which resumable temporaries still fit: they stay for a later run.
    const std::set<std::filesystem::path> none;
    update::remove_abandoned_temporaries(folder, checked ? &none : nullptr);
    emit("updateProgress", 100);
    return true;
  }
  const std::vector<std::string>& stale = checked->stale;
  const update::SignedContent& content = checked->content;
  const std::size_t count = stale.size();
  std::vector<update::FileRequest> files(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& key = stale[i];
    update::FileRequest& file = files[i];
    file.key = key;
    file.address = update::file_address(base, key);
    file.target = update::client_file_relative(key);
    // The body must be the file the manifest that listed it promised, or it replaces nothing.
    file.crc = content.manifest.Files.at(key);
    if (signed_updates_) {
      // And with a key, the bytes the operator signed (a CRC-32 is easily matched by anyone), of
      // the signed length: no more is ever taken, and no less will do.
      file.sha256 = content.sha256.at(key);
      file.size = content.size.at(key);
    }
    // Signed, the index is the operator's; unsigned, its SHA-256 only tells a broken copy.
    if (const auto entry = content.manifest.Delta.find(key); entry != content.manifest.Delta.end()) {
      file.delta = entry->second;
    }
  }
  // What a launcher that was killed mid-download left behind, and the resumable temporaries that
  // no longer fit; those that fit this download are what it goes on from.
  const auto current = update::resumable_temporaries(files);
  update::remove_abandoned_temporaries(folder, &current);

  DownloadProgress progress(count, [this](double value) { emit("updateProgress", value); });
  const update::FetchCallbacks callbacks{
      .reached =
          [&](std::size_t i) {
            emit("updateText", "Downloading " + stale[i] + "...");
            progress.started(i);
          },
      .progressed = [&](std::size_t i, std::uint64_t done, std::uint64_t total) { progress.within(i, done, total); },
      .finished = [&](std::size_t i, const update::FileOutcome&) { progress.finished(i); },
  };
  const auto outcomes = update::fetch_files(
      http_, folder, files, {.streams = download_streams_, .stop = abandon_.get_token()}, callbacks);
  // A file that fails keeps its old content and is listed again by the next check.
  std::size_t failed = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const update::FileOutcome& outcome = outcomes[i];
    if (outcome.result == update::FetchResult::replaced) {
      if (!outcome.cause.empty()) log::info("download of " + stale[i] + ": " + outcome.cause);
      continue;
    }
    ++failed;
    log::error("download of " + stale[i] + " failed: GET " + log::address(files[i].address) + ": " + outcome.cause);
  }
  if (failed != 0) {
    // The client is not whole: say so rather than call it ready.
    emit("updateError", "Failed to download " + std::to_string(failed) + " of " + std::to_string(count) +
                            (count == 1 ? " file" : " files") + ". Please try again.");
    return true;
  }
  if (signed_updates_) {
    update::release_memory::remember(state_file(update::release_memory::kFileName), API_URL, content.release);
  }
  emit("updateText", "Game is Ready!");
  return true;
}

std::string App::FetchNews() {
  auto reply = http_.get_text(News_URL, limits_.portal);
  log_portal_reply("news", News_URL, reply.outcome);
  return reply.outcome.replied ? std::move(reply.body) : "{}";
}

std::string App::FetchStatus() {
  auto reply = http_.get_text(Status_URL, limits_.portal);
  log_portal_reply("status", Status_URL, reply.outcome);
  return reply.outcome.replied ? std::move(reply.body) : "{}";
}

std::string App::ClaimGift(const std::string& characterName, const std::string& giftId) {
  const std::string address = gift_address(Status_URL) + "?" +
                              net::encode_query({{"name", characterName}, {"gift_id", giftId}});
  auto reply = http_.get_text(address, limits_.portal);
  log_portal_reply("gift", address, reply.outcome);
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
