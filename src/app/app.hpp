// App: the one service object bound to the page. Its seven public methods are what the page can
// call (through bind()); the three events reach the page through ctx.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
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
  // The operator's public keys (DUSKMIRE_MANIFEST_KEY: one or more, each base64 or hex, separated
  // by commas or blanks) when update manifests must be signed with one of them; empty: manifests
  // are taken unsigned.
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

// The "updateError" texts of a launcher with a key, beside the Part's own.
inline constexpr const char* kNotSignedText = "The update server sent an update that is not signed by Duskmire.";
inline constexpr const char* kOlderReleaseText =
    "The update server sent an older update than the one already installed.";

class App {
 public:
  // `state_folder`: where a launcher with a key keeps what it remembers between runs (the files it
  // has verified, the highest release installed); empty: the user's state folder
  // (state/state_folder.hpp). A launcher without a key keeps nothing.
  explicit App(const Endpoints& endpoints, net::HttpClient::Options http_options = {}, ReplyLimits limits = {},
               unsigned download_streams = kDownloadStreams, std::filesystem::path state_folder = {});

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

  // A manifest as the update methods may use it: its url, files and delta entries (their index
  // addresses resolved against API_URL), and with a key its signed SHA-256s, sizes and release.
  struct UpdateManifest {
    update::SignedContent content;
    const char* error = nullptr;  // the "updateError" text when it may not be used
  };

  struct Checked {
    std::vector<std::string> stale;  // empty when nothing is stale
    update::SignedContent content;   // the one manifest the stale list was made from
  };

  // Without a key: what read_manifest reads, also from an unreadable body. With a key: only a
  // manifest one of the keys signed, of a release no older than the highest installed, and
  // nothing at all of any other. Logs why a manifest may not be used.
  [[nodiscard]] UpdateManifest read_update_manifest(std::string_view body, long status) const;
  // CheckForUpdates, with the manifest it read: the reply given (the download's own, with a key)
  // or one it fetches. Nothing when the check failed (or was abandoned).
  std::optional<Checked> check(const std::string& installDir, net::HttpClient::TextReply* fetched = nullptr);

  // DownloadUpdates, before the memory its records took goes back.
  bool download(const std::string& installDir);

  [[nodiscard]] std::filesystem::path state_file(const char* name) const;

  const ReplyLimits limits_;
  const unsigned download_streams_;
  const bool signed_updates_;
  // Empty when the keys built in cannot be read: then no manifest is taken at all.
  const std::vector<update::ManifestKey> manifest_keys_;
  const std::filesystem::path state_folder_;
  std::stop_source abandon_;
  net::HttpClient http_;
};

}  // namespace duskmire::app
