/*
 * Runs one thread that accepts clients and one more for each client, which reads the request head,
 * connects to the named target and copies bytes both ways until a side ends. Waits for input also
 * poll a wake pipe, so a single byte from the destructor ends them. `lock` guards the thread list
 * and the recorded targets while these threads run.
 */
#include "support/connect_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/loopback_socket.hpp"

namespace duskmire::test_support {

struct ConnectProxy::Impl {
  int listener = -1;
  int port = 0;
  int wake[2] = {-1, -1};  // written once at the end and never drained: wakes every poll
  std::thread acceptor;

  mutable std::mutex lock;
  std::vector<std::thread> connections;
  std::vector<std::string> targets;

  // Waits until `fd` is readable; false once the proxy is ending.
  bool wait_readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // Only the wake pipe is examined: a hang-up or error on `fd` counts as readable too, and the
    // following call on it reports the failure.
    return ::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) == 0;
  }

  void accept_loop() {
    while (wait_readable(listener)) {
      const auto client = static_cast<int>(loopback::accept(listener));
      if (client < 0) continue;
      const std::lock_guard guard(lock);
      connections.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[16384];
    // The whole head is searched each time, as the blank line may be split between two reads.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!wait_readable(client)) break;
      const ssize_t count = ::recv(client, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      head.append(buffer, static_cast<std::size_t>(count));
    }
    const auto line_end = head.find("\r\n");
    const std::string_view line = std::string_view(head).substr(0, line_end);
    int upstream = -1;
    if (line.starts_with("CONNECT ")) {
      const std::string_view rest = line.substr(8);
      const std::string target(rest.substr(0, rest.find(' ')));
      {
        const std::lock_guard guard(lock);
        // Recorded before connecting, so a target that is then refused with 502 is listed too.
        targets.push_back(target);
      }
      if (target.starts_with("127.0.0.1:")) upstream = static_cast<int>(loopback::connect(std::stoi(target.substr(10))));
    }
    if (upstream < 0) {
      loopback::send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      ::close(client);
      return;
    }
    if (loopback::send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        loopback::send_all(upstream, std::string_view(head).substr(head.find("\r\n\r\n") + 4))) {
      relay(client, upstream);
    }
    ::close(upstream);
    ::close(client);
  }

  void relay(int a, int b) const {
    char buffer[16384];
    for (;;) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // The wake pipe is checked before any data is moved, so ending the proxy wins over a busy
      // tunnel.
      if (::poll(fds, 3, -1) <= 0 || (fds[2].revents & POLLIN) != 0) return;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t count = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
        if (count <= 0 || !loopback::send_all(fds[1 - side].fd, {buffer, static_cast<std::size_t>(count)})) return;
      }
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->wake, O_CLOEXEC) != 0) throw std::runtime_error("proxy cannot make a pipe");
  impl_->listener = static_cast<int>(loopback::listen(16, impl_->port));
  // Started last, once the pipe, listener and port that the thread and address() read are in
  // place.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  const char byte = 'x';
  static_cast<void>(::write(impl_->wake[1], &byte, 1));
  // The acceptor goes first: after that nothing adds to `connections`, and the loop needs no lock.
  // Holding it would block a connection thread about to record its target. The descriptors are
  // closed after the joins because the threads still poll them.
  impl_->acceptor.join();
  for (auto& connection : impl_->connections) connection.join();
  ::close(impl_->listener);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
}

std::string ConnectProxy::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::tunnels() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->targets;
}

}  // namespace duskmire::test_support
