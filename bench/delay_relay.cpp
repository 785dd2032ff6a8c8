#include "bench/delay_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"

namespace duskmire::bench {

namespace {

using Clock = std::chrono::steady_clock;

int loopback_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("no socket");
  const int one = 1;
  // The relay adds the delay and nothing else: no waiting for more bytes to fill a segment.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// One direction of one relayed connection: what is read from `from` is written to `to` once the
// delay has passed since it was read. Reading never waits for writing, so the delay is all the
// relay adds, whatever the amount in flight.
class DelayedPipe {
 public:
  DelayedPipe(int from, int to, std::chrono::milliseconds delay) : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { read_all(); });
    writer_ = std::thread([this] { write_all(); });
  }
  ~DelayedPipe() {
    reader_.join();
    writer_.join();
  }

 private:
  struct Piece {
    Clock::time_point due;
    std::string bytes;  // empty: the end
  };

  void read_all() {
    std::string buffer(256 * 1024, '\0');
    for (;;) {
      const ssize_t count = ::read(from_, buffer.data(), buffer.size());
      const auto due = Clock::now() + delay_;
      const std::lock_guard lock(mutex_);
      queue_.push_back({due, count > 0 ? buffer.substr(0, static_cast<std::size_t>(count)) : std::string()});
      changed_.notify_one();
      if (count <= 0) return;
    }
  }

  void write_all() {
    for (;;) {
      Piece piece;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty(); });
        piece = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(piece.due);
      if (piece.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      std::string_view rest = piece.bytes;
      while (!rest.empty()) {
        const ssize_t written = ::send(to_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (written <= 0) {
          // The other side has gone: stop reading this side too, so the pipe ends.
          ::shutdown(from_, SHUT_RD);
          drain_until_end();
          return;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
      }
    }
  }

  void drain_until_end() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !queue_.empty(); });
      const bool end = queue_.front().bytes.empty();
      queue_.pop_front();
      if (end) return;
    }
  }

  int from_;
  int to_;
  std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Piece> queue_;
  std::thread reader_;
  std::thread writer_;
};

// Listens on 127.0.0.1 and relays every connection to `target_port`, `delay` late each way.
class Relay {
 public:
  Relay(int target_port, std::chrono::milliseconds delay) : target_port_(target_port), delay_(delay) {
    listener_ = loopback_socket();
    sockaddr_in address = loopback_address(0);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die("the relay cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~Relay() {
    stopping_ = true;
    acceptor_.join();
    const std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      ::shutdown(connection->client, SHUT_RDWR);
      ::shutdown(connection->server, SHUT_RDWR);
    }
    connections_.clear();
  }

  [[nodiscard]] int port() const { return port_; }
  // Connections accepted so far: one TLS handshake each.
  [[nodiscard]] std::size_t accepted() const { return accepted_; }

 private:
  struct Connection {
    Connection(int client, int server, std::chrono::milliseconds delay)
        : client(client), server(server), up(client, server, delay), down(server, client, delay) {}
    int client;
    int server;
    DelayedPipe up;
    DelayedPipe down;
  };
  // The pipes end (their threads joined) before the sockets close.
  struct Closing {
    void operator()(Connection* connection) const {
      const int client = connection->client;
      const int server = connection->server;
      delete connection;
      ::close(client);
      ::close(server);
    }
  };

  void accept_all() {
    while (!stopping_) {
      pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int server = loopback_socket();
      const sockaddr_in address = loopback_address(target_port_);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      ++accepted_;
      const std::lock_guard lock(mutex_);
      connections_.emplace_back(new Connection(client, server, delay_));
    }
    ::close(listener_);
  }

  int target_port_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection, Closing>> connections_;
  std::thread acceptor_;
};

}  // namespace

struct DelayRelay::Impl {
  Impl(int target_port, std::chrono::milliseconds delay) : relay(target_port, delay) {}
  Relay relay;
};

DelayRelay::DelayRelay(int target_port, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>(target_port, delay)) {}
DelayRelay::~DelayRelay() = default;
int DelayRelay::port() const { return impl_->relay.port(); }
std::string DelayRelay::base(bool tls) const {
  return (tls ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port());
}
std::size_t DelayRelay::accepted() const { return impl_->relay.accepted(); }

}  // namespace duskmire::bench
