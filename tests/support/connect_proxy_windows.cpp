// The CONNECT proxy over Winsock: the same tunnels as connect_proxy.cpp, with a thread for each
// direction of a tunnel instead of poll. The proxy ends by closing its listener and shutting every
// tunnel's sockets down, which returns each blocked thread.
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/connect_proxy.hpp"
#include "support/loopback_socket.hpp"

namespace duskmire::test_support {

struct ConnectProxy::Impl {
  loopback::Socket listener = loopback::kNoSocket;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex lock;
  bool stopping = false;
  std::vector<std::thread> threads;
  std::vector<loopback::Socket> sockets;  // every socket of a tunnel, shut down at the end
  std::vector<std::string> targets;

  // Keeps `socket` for the end; false (and closes it) once the proxy is ending.
  bool keep(loopback::Socket socket) {
    const std::lock_guard guard(lock);
    if (stopping) {
      loopback::close(socket);
      return false;
    }
    sockets.push_back(socket);
    return true;
  }

  void accept_loop() {
    for (;;) {
      const auto client = loopback::accept(listener);
      if (client == loopback::kNoSocket || !keep(client)) return;
      const std::lock_guard guard(lock);
      threads.emplace_back([this, client] { serve(client); });
    }
  }

  static void pump(loopback::Socket from, loopback::Socket to) {
    char buffer[16384];
    for (;;) {
      const auto count = loopback::receive(from, buffer);
      if (count <= 0 || !loopback::send_all(to, {buffer, static_cast<std::size_t>(count)})) break;
    }
    // The other direction ends too: the tunnel is one connection to both sides.
    loopback::shut_down(to);
    loopback::shut_down(from);
  }

  void serve(loopback::Socket client) {
    std::string head;
    char buffer[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const auto count = loopback::receive(client, buffer);
      if (count <= 0) return;
      head.append(buffer, static_cast<std::size_t>(count));
    }
    const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    loopback::Socket upstream = loopback::kNoSocket;
    if (line.starts_with("CONNECT ")) {
      const std::string_view rest = line.substr(8);
      const std::string target(rest.substr(0, rest.find(' ')));
      {
        const std::lock_guard guard(lock);
        targets.push_back(target);
      }
      if (target.starts_with("127.0.0.1:")) upstream = loopback::connect(std::stoi(target.substr(10)));
    }
    if (upstream == loopback::kNoSocket) {
      loopback::send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      loopback::shut_down(client);
      return;
    }
    if (!keep(upstream)) return;
    if (!loopback::send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
        !loopback::send_all(upstream, std::string_view(head).substr(head.find("\r\n\r\n") + 4))) {
      loopback::shut_down(client);
      loopback::shut_down(upstream);
      return;
    }
    std::thread back(pump, upstream, client);
    pump(client, upstream);
    back.join();
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  impl_->listener = loopback::listen(16, impl_->port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
    for (const auto socket : impl_->sockets) loopback::shut_down(socket);
  }
  loopback::close(impl_->listener);
  impl_->acceptor.join();
  {
    const std::lock_guard guard(impl_->lock);
    threads.swap(impl_->threads);
  }
  for (auto& thread : threads) thread.join();
  for (const auto socket : impl_->sockets) loopback::close(socket);
}

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::tunnels() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->targets;
}

}  // namespace duskmire::test_support
