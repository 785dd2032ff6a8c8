// A small W3C WebDriver client for WebKitWebDriver, which starts and drives the launcher's own
// window (test builds let it: see DUSKMIRE_TEST_HOOKS).
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/process.hpp"

namespace duskmire::e2e {

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port and a session that runs `program`.
  explicit WebDriver(const std::string& program) {
    start_driver();
    const nlohmann::json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"webkitgtk:browserOptions", {{"binary", program}, {"args", nlohmann::json::array()}}},
            {"pageLoadStrategy", "normal"}}}}}};
    const auto reply = send("POST", "/session", capabilities);
    session_ = "/session/" + reply["sessionId"].get<std::string>();
  }

  ~WebDriver() {
    if (!session_.empty()) client_->Delete(session_);
  }

  nlohmann::json execute(const std::string& script, nlohmann::json args = nlohmann::json::array()) {
    return send("POST", session_ + "/execute/sync", {{"script", script}, {"args", args}});
  }

  // Returns once the page has had its turn: every picture it asked for has loaded or failed, a
  // task queued now has run, and two frames have been drawn since. Whatever the document set off
  // before (load and error events, timers of no delay, focus, the first frame of an animation) has
  // happened by then.
  void settle() {
    wait_for("return [...document.images].every((image) => image.complete);");
    send("POST", session_ + "/execute/async",
         {{"script",
           "const done = arguments[arguments.length - 1];"
           "setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))), 0);"},
          {"args", nlohmann::json::array()}});
  }

  // Runs `script` (which returns a value) until it gives something truthy, or `limit` passes.
  nlohmann::json wait_for(const std::string& script, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json value;
    while (std::chrono::steady_clock::now() < deadline) {
      value = execute(script);
      if (!(value.is_null() || value == false || value == "" || value == 0)) return value;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("waited " + std::to_string(limit.count()) + " s for: " + script +
                             " (last value: " + value.dump() + ")");
  }

  std::string find(const std::string& css) {
    const auto value = send("POST", session_ + "/element", {{"using", "css selector"}, {"value", css}});
    return value.begin().value().get<std::string>();
  }

  // The first element matching `css` whose text, trimmed, is `text` (as written in the
  // document, before any upper-casing by style); waits for it up to `limit`.
  std::string find_by_text(const std::string& css, const std::string& text,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto element = wait_for(
        "return [...document.querySelectorAll(" + nlohmann::json(css).dump() +
            ")].find((e) => e.textContent.trim() === " + nlohmann::json(text).dump() + ") || null;",
        limit);
    return element.begin().value().get<std::string>();
  }

  // A real click: WebKit moves the pointer there and presses, as a user would.
  void click(const std::string& css) { click_element(find(css)); }
  void click_text(const std::string& css, const std::string& text) {
    click_element(find_by_text(css, text));
  }
  void click_element(const std::string& element) {
    send("POST", session_ + "/element/" + element + "/click", nlohmann::json::object());
  }

  void type(const std::string& css, const std::string& text) {
    send("POST", session_ + "/element/" + find(css) + "/value", {{"text", text}});
  }

  // Presses and releases one key on whatever has the focus, as the keyboard would; `key` is a
  // character or one of WebDriver's key codes ("\uE004" is Tab).
  void press_key(const std::string& key) {
    const nlohmann::json actions = {
        {"actions",
         {{{"type", "key"},
           {"id", "keyboard"},
           {"actions", {{{"type", "keyDown"}, {"value", key}}, {{"type", "keyUp"}, {"value", key}}}}}}}};
    send("POST", session_ + "/actions", actions);
  }

  // Moves the pointer to the middle of `element` and leaves it there, as a user resting on it.
  void move_pointer_to(const std::string& element) {
    const nlohmann::json origin = {{"element-6066-11e4-a52e-4f735466cecf", element}};
    const nlohmann::json actions = {
        {"actions",
         {{{"type", "pointer"},
           {"id", "mouse"},
           {"parameters", {{"pointerType", "mouse"}}},
           {"actions", {{{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", 0}, {"y", 0}}}}}}}};
    send("POST", session_ + "/actions", actions);
  }

  std::string title() { return send("GET", session_ + "/title").get<std::string>(); }

  // The windows of the launcher's web context: its own view and every pop-up it opened.
  std::vector<std::string> windows() {
    return send("GET", session_ + "/window/handles").get<std::vector<std::string>>();
  }
  std::string current_window() { return send("GET", session_ + "/window").get<std::string>(); }
  void switch_to_window(const std::string& handle) { send("POST", session_ + "/window", {{"handle", handle}}); }
  // Loads `address` in the current window and returns once the load finished or failed, or
  // throws once `limit` passed without either (a load that was refused never finishes).
  void navigate(const std::string& address, std::chrono::milliseconds limit) {
    send("POST", session_ + "/timeouts", {{"pageLoad", limit.count()}});
    send("POST", session_ + "/url", {{"url", address}});
  }
  std::string url() { return send("GET", session_ + "/url").get<std::string>(); }
  // Loads the current document again, as a reload would; returns once the new one has loaded.
  void refresh() { send("POST", session_ + "/refresh", nlohmann::json::object()); }

 private:
  nlohmann::json send(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr) {
    httplib::Result result = method == "GET" ? client_->Get(path)
                                             : client_->Post(path, body.dump(), "application/json");
    if (!result) throw std::runtime_error("WebDriver did not answer " + method + " " + path);
    auto reply = nlohmann::json::parse(result->body, nullptr, false);
    if (reply.is_discarded() || !reply.contains("value")) {
      throw std::runtime_error("WebDriver: " + result->body);
    }
    if (result->status != 200) {
      throw std::runtime_error("WebDriver " + method + " " + path + ": " + reply["value"].dump());
    }
    return reply["value"];
  }

  // WebKitWebDriver takes its port by number, so the port is one the kernel just handed out and
  // took back; should another program take it first, the driver ends and another port is tried.
  void start_driver() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string seen;
    while (std::chrono::steady_clock::now() < deadline) {
      port_ = free_port();
      driver_ = std::make_unique<ChildProcess>(
          "/usr/bin/WebKitWebDriver", std::filesystem::temp_directory_path(),
          std::map<std::string, std::string>{}, "/dev/null",
          std::vector<std::string>{"--host=127.0.0.1", "--port=" + std::to_string(port_)});
      client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
      client_->set_read_timeout(std::chrono::seconds(120));
      while (std::chrono::steady_clock::now() < deadline) {
        if (client_->Get("/status")) return;
        if (const auto status = driver_->wait_for_exit(std::chrono::milliseconds(100))) {
          seen = "WebKitWebDriver on port " + std::to_string(port_) + " ended with status " +
                 std::to_string(*status);
          break;
        }
      }
    }
    throw std::runtime_error("waited 60 s for WebKitWebDriver to answer /status; " +
                             (seen.empty() ? "it never answered" : "last: " + seen));
  }

  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }

  int port_ = 0;
  std::unique_ptr<ChildProcess> driver_;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
};

}  // namespace duskmire::e2e
