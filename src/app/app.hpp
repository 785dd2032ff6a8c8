// App: the one service object bound to the page. Its seven public methods are what the page can
// call (through bind()); the three events reach the page through ctx.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "shell/shell.hpp"
#include "update/manifest_signature.hpp"

namespace duskmire::app {

struct Endpoints {
  std::string api_url;
  std::string news_url;
  std::string status_url;
  // The operator's public key (base64 or hex, DUSKMIRE_MANIFEST_KEY) when update manifests must be
  // signed with it; empty: manifests are taken unsigned.
  std::string manifest_key;
};

// The three addresses below a portal base such as "https://portal.example" (no trailing "/").
Endpoints endpoints_for(std::string_view portal_base);

// How large a portal reply may be; a larger one is read no further and counts as a failed
// request. Each reply is held whole, and news, status and gift replies then go to the page as one
// text that is encoded, parsed and laid out whole: without a bound, a broken or hostile portal
// could fill the memory of the service and of the web process and freeze the page.
struct ReplyLimits {
  // News, status and gift. Real replies are small: a news list of a few dozen items with their
  // markup is tens of KiB, a status or gift reply well under one KiB. 16 MiB still takes news
  // with pictures written into the markup as data addresses.
  std::size_t portal = std::size_t{16} << 20;
  // The update manifest. An entry is a path and an 8-digit CRC text with their quotes, some 35
  // bytes for a short path and 100 for a long one, so 100 000 entries are 3.5 to 10 MiB; 256 MiB
  // leaves room for many times that many files, or for paths far longer than real ones.
  std::size_t manifest = std::size_t{256} << 20;
};

// How many client files a download fetches at once unless told otherwise: the build's
// DUSKMIRE_DOWNLOAD_STREAMS, 1 unless the operator chose more.
extern const unsigned kDownloadStreams;

class App {
 public:
  explicit App(const Endpoints& endpoints, net::HttpClient::Options http_options = {}, ReplyLimits limits = {},
               unsigned download_streams = kDownloadStreams);

  // Start-up hook: stores the context and centres the window. Not bound.
  void startup(shell::Context& context);

  std::optional<std::vector<std::string>> CheckForUpdates(const std::string& installDir);
  std::string ClaimGift(const std::string& characterName, const std::string& giftId);
  bool DownloadUpdates(const std::string& installDir);
  std::string FetchNews();
  std::string FetchStatus();
  std::string GetInstallDir(const std::string& folderHint);
  bool LaunchGame(const std::string& installDir);

  // The seven methods above as the bridge binds them, under the object name "App".
  shell::BoundObject bind();

  // Makes transfers in flight fail promptly, and every later one at once; a check stops between
  // files. Used when the window has closed, so that the calls still running end soon.
  void abandon_work();

  std::atomic<shell::Context*> ctx{nullptr};
  const std::string API_URL;
  const std::string News_URL;
  const std::string Status_URL;

 private:
  // Drops the event while no context is stored: the page cannot have subscribed yet.
  void emit(std::string_view event, nlohmann::json value);

  struct Checked {
    std::vector<std::string> stale;  // never empty
    std::map<std::string, std::string> files;  // the manifest the stale list was made from
    update::Sha256Texts sha256;  // its signed SHA-256 of each file, with a key built in
  };

  // A manifest as the update methods may use it.
  struct UpdateManifest {
    update::ManifestResponse manifest;
    update::Sha256Texts sha256;
    const char* error = nullptr;  // the "updateError" text when it may not be used
  };
  // Without a key: what read_manifest reads, also from an unreadable body. With a key: only a
  // manifest the key signed, and nothing at all of any other.
  [[nodiscard]] UpdateManifest read_update_manifest(std::string_view body) const;
  // CheckForUpdates, with the manifest it read.
  std::optional<Checked> check(const std::string& installDir);

  const ReplyLimits limits_;
  const unsigned download_streams_;
  const bool signed_updates_;
  // Nothing when the key built in cannot be read: then no manifest is taken at all.
  const std::optional<update::ManifestKey> manifest_key_;
  std::stop_source abandon_;
  net::HttpClient http_;
};

}  // namespace duskmire::app
