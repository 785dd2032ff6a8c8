// App: the one service object bound to the page. Its seven public methods are what the page can
// call (through bind()); the three events reach the page through ctx.
#pragma once

#include <atomic>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "shell/shell.hpp"

namespace duskmire::app {

struct Endpoints {
  std::string api_url;
  std::string news_url;
  std::string status_url;
};

// The three addresses below a portal base such as "https://portal.example" (no trailing "/").
Endpoints endpoints_for(std::string_view portal_base);

class App {
 public:
  explicit App(const Endpoints& endpoints, net::HttpClient::Options http_options = {});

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

  std::stop_source abandon_;
  net::HttpClient http_;
};

}  // namespace duskmire::app
