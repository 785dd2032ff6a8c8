// The WebView2 backend's side of the bridge on Linux, for the test that runs the Windows road's
// scripts in a real Chromium (frontend/tests/browser/windows-road.test.mjs). It is what
// src/shell/win/ does between the runtime and the service, without the runtime: the same page
// files and script policy, the same transport script for this start's secret, the same delivery
// scripts, and the real App against the portal the test names. The test plays the runtime: it
// runs the transport in every new document, posts what the page posts, and runs every delivery
// script in the page as ExecuteScript would.
//
//   duskmire-webview2-bridge-host PORTAL_BASE      (in the player's folder)
//
// One JSON object a line each way. First it writes {"transport": script}; then it answers
//   {"request": {"id", "method", "uri"}}   a request for our origin (WebResourceRequested), with
//       {"response": {"id", "status", "content_type", "csp", "body"}} (body in base64)
//   {"message": {"source", "text"}}        a string the page posted (WebMessageReceived)
//   {"reloaded": true}                     our page has loaded again (a later NavigationCompleted)
// and writes {"execute": script, "batch": items} for every delivery (ExecuteScript). It ends when
// its input does.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bridge/bridge_script.hpp"
#include "bridge/delivery_queue.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/transport_script.hpp"
#include "bridge/webview2_scripts.hpp"
#include "page/page_files.hpp"
#include "shell/page_server.hpp"

namespace {

using nlohmann::json;
using namespace duskmire;

std::mutex output_lock;

void write_line(const json& line) {
  const std::lock_guard lock(output_lock);
  std::cout << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n' << std::flush;
}

std::string base64(std::string_view bytes) {
  constexpr char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
    const unsigned value = (byte(i) << 16) | (left > 1 ? byte(i + 1) << 8 : 0) | (left > 2 ? byte(i + 2) : 0);
    out += digits[(value >> 18) & 63];
    out += digits[(value >> 12) & 63];
    out += left > 1 ? digits[(value >> 6) & 63] : '=';
    out += left > 2 ? digits[value & 63] : '=';
  }
  return out;
}

// The window thread: one queue of work, run in order, some of it after a delay (the delivery
// queue's frame pacing), as the backend's message loop runs it.
class WindowThread {
 public:
  void post(std::function<void()> work, std::chrono::milliseconds delay = {}) {
    {
      const std::lock_guard lock(mutex_);
      work_.push_back({std::chrono::steady_clock::now() + delay, std::move(work)});
    }
    changed_.notify_all();
  }
  void quit() {
    {
      const std::lock_guard lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
  }
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (quit_) return;
      if (work_.empty()) {
        changed_.wait(lock);
        continue;
      }
      // The earliest that is due, in the order posted among equals.
      auto next = work_.begin();
      for (auto it = work_.begin(); it != work_.end(); ++it) {
        if (it->due < next->due) next = it;
      }
      if (next->due > std::chrono::steady_clock::now()) {
        changed_.wait_until(lock, next->due);
        continue;
      }
      auto work = std::move(next->work);
      work_.erase(next);
      lock.unlock();
      work();
      lock.lock();
    }
  }

 private:
  struct Work {
    std::chrono::steady_clock::time_point due;
    std::function<void()> work;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Work> work_;
  bool quit_ = false;
};

class Host final : public shell::Context {
 public:
  explicit Host(const std::string& portal_base)
      : app_(app::endpoints_for(portal_base)),
        secret_(bridge::make_bridge_secret()),
        queue_([this](std::chrono::milliseconds delay) { window_.post([this] { drain(); }, delay); }),
        dispatcher_({app_.bind()}, queue_, tasks_),
        head_scripts_(bridge::script_element(bridge::bridge_script(dispatcher_.objects()))) {}

  int run() {
    write_line({{"transport", bridge::webview2::transport_script(secret_)}});
    tasks_.start([this] { app_.startup(*this); });
    std::thread reader([this] {
      for (std::string line; std::getline(std::cin, line);) {
        window_.post([this, line] { handle(line); });
      }
      window_.quit();
    });
    window_.run();
    reader.join();
    queue_.close();
    app_.abandon_work();
    tasks_.join_all();
    return 0;
  }

  void emit(std::string_view event, json values) override { queue_.push_event(event, values); }
  void center_window() override {}

 private:
  void handle(const std::string& line) {
    const auto order = json::parse(line, nullptr, false);
    if (!order.is_object()) return;
    if (order.contains("request")) {
      answer(order["request"]);
    } else if (order.contains("message")) {
      // As the backend's WebMessageReceived handler: our origin's top document only, then the
      // dispatcher drops whatever lacks the secret.
      const auto& message = order["message"];
      if (!bridge::webview2::own_origin_path(message.value("source", ""))) return;
      if (!message.contains("text") || !message["text"].is_string()) return;  // TryGetWebMessageAsString fails
      dispatcher_.receive(message["text"].get<std::string>(), secret_);
    } else if (order.value("reloaded", false)) {
      queue_.push_replay();
    }
  }

  void answer(const json& request) {
    const std::string uri = request.value("uri", "");
    const auto path = bridge::webview2::own_origin_path(uri);
    const shell::PageResponse response =
        path ? shell::serve_page_file(page::files(), request.value("method", "GET"), *path, head_scripts_)
             : shell::PageResponse{.status = 404};
    write_line({{"response",
                 {{"id", request.value("id", 0)},
                  {"status", response.status},
                  {"content_type", response.content_type},
                  {"csp", response.content_security_policy},
                  {"body", base64(response.body())}}}});
  }

  void drain() {
    const std::string batch = queue_.take_batch();
    if (batch.empty()) return;
    write_line({{"execute", bridge::webview2::delivery_script(batch)}, {"batch", json::parse(batch, nullptr, false)}});
  }

  app::App app_;
  std::string secret_;
  WindowThread window_;
  bridge::DeliveryQueue queue_;
  bridge::Dispatcher dispatcher_;
  bridge::TaskGroup tasks_;
  std::string head_scripts_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: duskmire-webview2-bridge-host PORTAL_BASE\n";
    return 2;
  }
  Host host(argv[1]);
  return host.run();
}
