// A loopback server of the test's own that answers wrongly on purpose, where a real server (nginx)
// cannot be made to: every request gets what `answer` makes of its head (request line and
// headers), and then the connection is closed.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "support/loopback_socket.hpp"

namespace duskmire::test_support {

class WrongServer {
 public:
  using Answer = std::function<std::string(const std::string& head)>;
  explicit WrongServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = loopback::listen(16, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~WrongServer() {
    stopping_ = true;
    loopback::shut_down(listener_);
    loopback::close(listener_);
    thread_.join();
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stopping_) {
      const auto connection = loopback::accept(listener_);
      if (connection == loopback::kNoSocket) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        const auto count = loopback::receive(connection, buffer);
        if (count <= 0) break;
        head.append(buffer, static_cast<std::size_t>(count));
      }
      loopback::send_all(connection, answer_(head));
      loopback::shut_down(connection);
      loopback::close(connection);
    }
  }

  Answer answer_;
  loopback::Socket listener_ = loopback::kNoSocket;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// An HTTP/1.1 reply that closes its connection.
inline std::string reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace duskmire::test_support
