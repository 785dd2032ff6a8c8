// A game portal on the test build's loopback address whose replies the test writes, and which
// keeps a record of every request as it arrives: the witness for what the launcher (and anything
// it shows) asked for.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback/exclusive_port.hpp"

namespace duskmire::e2e {

// The test build's portal port: DUSKMIRE_PORTAL_BASE is http://127.0.0.1:PORT.
inline int portal_port() {
  const std::string base = DUSKMIRE_PORTAL_BASE;
  return std::stoi(base.substr(base.rfind(':') + 1));
}

inline constexpr const char* kGiftPath = "/launcher_web_api/gift.php";

class WitnessPortal {
 public:
  // Serves `news` as news.php, a manifest with nothing to fetch, three players online with a gift
  // event on, and a refused gift; `more` adds the test's own addresses, ahead of these. Throws,
  // naming the port, when another server holds it: the launcher would not reach this witness.
  explicit WitnessPortal(const std::string& news, const std::function<void(httplib::Server&)>& more = {}) {
    using namespace std::chrono_literals;
    const std::string api = "/launcher_web_api/";
    const auto json_reply = [](std::string body) {
      return [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json");
      };
    };
    if (more) more(server_);
    server_.Get(api + "updater.php", json_reply(R"({"url": "", "files": {}})"));
    server_.Get(api + "news.php", json_reply(news));
    server_.Get(api + "status.php", json_reply(R"({"ServerInfo": true, "Players": {"Online": 3},
        "GiftEvent": {"Enabled": true, "Name": "Presente de Inverno", "ID": "winter"}})"));
    server_.Get(kGiftPath, json_reply(R"({"success": false, "message": "no"})"));
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      const std::lock_guard guard(lock_);
      requests_.push_back(request);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    use_exclusive_port(server_);
    bound_ = server_.bind_to_port("127.0.0.1", portal_port());
    if (!bound_) {
      throw std::runtime_error("port " + std::to_string(portal_port()) +
                               " of 127.0.0.1 is taken: another launcher test, maybe another checkout's suite, "
                               "is using it");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~WitnessPortal() {
    if (!bound_) return;
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  WitnessPortal(const WitnessPortal&) = delete;
  WitnessPortal& operator=(const WitnessPortal&) = delete;

  [[nodiscard]] bool bound() const { return bound_; }

  [[nodiscard]] std::vector<httplib::Request> requests_to(const std::string& path) {
    const std::lock_guard guard(lock_);
    std::vector<httplib::Request> matching;
    for (const auto& request : requests_) {
      if (request.path == path) matching.push_back(request);
    }
    return matching;
  }

  // Waits, up to `limit`, for a request to `path`.
  std::vector<httplib::Request> await(const std::string& path,
                                      std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto seen = requests_to(path);
    while (seen.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      seen = requests_to(path);
    }
    return seen;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  bool bound_ = false;
  std::mutex lock_;
  std::vector<httplib::Request> requests_;
};

}  // namespace duskmire::e2e
