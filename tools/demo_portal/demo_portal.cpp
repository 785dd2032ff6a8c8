// duskmire-demo-portal: a stand-in for the game portal on 127.0.0.1, so the launcher can be
// tried end to end without a game server. Serves the update manifest (a file written by
// duskmire-manifest), news, status, gift claims and the client files themselves.
#include <httplib.h>
#include <signal.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_content.hpp"
#include "loopback/exclusive_port.hpp"

namespace fs = std::filesystem;

namespace {

constexpr const char* usage = R"(usage:
  duskmire-demo-portal make-client DIR
      Writes the small demo client into DIR.
  duskmire-demo-portal --port PORT --client DIR --manifest FILE [--news FILE]
      Serves the portal on 127.0.0.1:PORT: /launcher_web_api/updater.php answers with FILE,
      news.php, status.php and gift.php with demo replies (news.php with the news FILE when
      given, to try out news content), and /client/ serves DIR. PORT 0 takes a free port. Once
      it listens it says where on standard error, then notes every request there.
)";

const char* json_type = "application/json; charset=utf-8";

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, not an error. The
// handlers call this on each request, so a manifest or news file replaced while the portal runs
// shows up in the next reply.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Grants the event's gift once per character name.
class GiftDesk {
 public:
  // The checks that need no shared state come first, and only a claim that passes them takes the
  // lock. A refused claim therefore records nothing, and the same name can try again with the
  // right event.
  nlohmann::json claim(const std::string& gift_id, const std::string& name) {
    if (name.empty()) return refusal("Informe o nome do personagem.");
    if (gift_id != duskmire::demo::gift_event_id) return refusal("Este evento não está ativo.");
    // httplib runs handlers on several worker threads, so two claims can arrive at once.
    std::lock_guard lock(mutex_);
    // The insert both tests and records the name: the first claim for "Ana" gets true and the
    // gift, a second gets false and the refusal. Names are compared byte for byte, so "ana" counts
    // as another character.
    if (!granted_.insert(name).second) return refusal(name + " já resgatou este presente.");
    return {{"success", true}, {"message", "Presente entregue a " + name + "!"}};
  }

 private:
  static nlohmann::json refusal(const std::string& message) {
    return {{"success", false}, {"message", message}};
  }
  std::mutex mutex_;
  // Held in memory only: restarting the portal lets each name claim again.
  std::set<std::string> granted_;
};

int serve(int port, const fs::path& client, const fs::path& manifest, const fs::path& news) {
  // Signals are taken by one thread that stops the server, rather than by a handler that
  // could not safely do so.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  httplib::Server server;
  GiftDesk gifts;
  const std::string api = "/launcher_web_api/";
  server.Get(api + "updater.php", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(read_file(manifest), json_type);
  });
  server.Get(api + "news.php", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(news.empty() ? duskmire::demo::news_reply() : read_file(news), json_type);
  });
  server.Get(api + "status.php", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(duskmire::demo::status_reply(), json_type);
  });
  server.Get(api + "gift.php", [&](const httplib::Request& request, httplib::Response& response) {
    const auto reply =
        gifts.claim(request.get_param_value("gift_id"), request.get_param_value("name"));
    response.set_content(reply.dump(), json_type);
  });
  if (!server.set_mount_point("/client", client.string())) {
    std::cerr << "duskmire-demo-portal: no client folder at " << client << "\n";
    return 1;
  }
  // What the launcher asks for, one line per request: an operator trying out a portal of their
  // own sees which reply the page took.
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    // One write per line, so that lines of requests served side by side do not interleave.
    std::cerr << ("duskmire-demo-portal: " + request.method + " " + request.target + " " +
                  std::to_string(response.status) + "\n");
  });
  duskmire::use_exclusive_port(server);
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      std::cerr << "duskmire-demo-portal: cannot listen on any port of 127.0.0.1\n";
      return 1;
    }
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    std::cerr << "duskmire-demo-portal: cannot listen on 127.0.0.1:" << port
              << ": the port is taken (by another portal, or another checkout's tests?)\n";
    return 1;
  }

  std::thread stopper([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    server.stop();
  });
  std::cerr << "duskmire-demo-portal: serving on http://127.0.0.1:" << port << "/\n";
  server.listen_after_bind();
  pthread_kill(stopper.native_handle(), SIGTERM);  // wakes the stopper if the server ended first
  stopper.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "make-client") {
    if (const auto error = duskmire::demo::make_demo_client(args[1])) {
      std::cerr << "duskmire-demo-portal: cannot write " << args[1] << ": " << error.message() << "\n";
      return 1;
    }
    return 0;
  }
  int port = -1;
  fs::path client, manifest, news;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--port") {
      const std::string& text = args[i + 1];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (error != std::errc{} || end != text.data() + text.size() || port > 65535) port = -1;
    }
    else if (args[i] == "--client") client = args[i + 1];
    else if (args[i] == "--manifest") manifest = args[i + 1];
    else if (args[i] == "--news") news = args[i + 1];
  }
  if (port < 0 || client.empty() || manifest.empty() || args.size() % 2 != 0) {
    std::cerr << usage;
    return 2;
  }
  return serve(port, client, manifest, news);
}
