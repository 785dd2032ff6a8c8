#include "support/portal.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "loopback/exclusive_port.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#include "support/tls_relay_client.hpp"
#endif

namespace duskmire::test_support {

namespace {

std::string gzip(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
std::string certificate_file(std::string_view name) {
  return std::string(DUSKMIRE_TEST_CERTIFICATES) + "/" + std::string(name);
}
#else
// HTTPS comes from the TLS relay beside the tests, whose root is the one to trust.
std::string certificate_file(std::string_view name) {
  if (name == "ca.pem" && tls_relay::available()) return tls_relay::ca_file();
  throw std::runtime_error("this build's test portal speaks plain HTTP only");
}
#endif

}  // namespace

Reply text_reply(std::string body, int status, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

Reply json_reply(std::string body, int status) {
  return text_reply(std::move(body), status, "application/json");
}

Reply redirect_reply(std::string location, int status) {
  Reply reply = text_reply("moved", status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

std::string test_ca_file() { return certificate_file("ca.pem"); }

struct Portal::Impl {
  Scheme scheme = Scheme::http;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  // HTTPS in front of the plain server, when this build has no TLS server of its own.
  std::unique_ptr<tls_relay::Lease> relay;
#endif
  std::thread thread;
  std::atomic<bool> listen_returned{false};

  mutable std::mutex lock;
  std::condition_variable release;
  unsigned release_count = 0;
  bool stopping = false;
  std::map<std::string, std::function<Reply(const RecordedRequest&)>, std::less<>> routes;
  std::vector<RecordedRequest> recorded;
  std::size_t active = 0;
  std::size_t peak_active = 0;

  void leave() {
    const std::lock_guard guard(lock);
    --active;
  }

  // Waits for a release after `seen`, the count when the request came in, so that a release
  // between the request and the pause is not missed.
  void wait_for_release(unsigned seen) {
    std::unique_lock guard(lock);
    release.wait(guard, [&] { return stopping || release_count != seen; });
  }

  void handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest entry;
    entry.path = request.path;
    entry.target = request.target;
    entry.client_port = request.remote_port;
    for (const auto& [name, value] : request.headers) {
      // cpp-httplib files the peer's and its own address among the headers.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      entry.headers.emplace_back(name, value);
    }
    std::function<Reply(const RecordedRequest&)> make_reply;
    unsigned seen = 0;
    std::size_t index = 0;
    {
      const std::lock_guard guard(lock);
      seen = release_count;
      index = recorded.size();
      recorded.push_back(entry);
      peak_active = std::max(peak_active, ++active);
      if (const auto route = routes.find(request.path); route != routes.end()) make_reply = route->second;
    }
    // Replies sent whole are written after this returns: counted out here, before the client can
    // have them. Replies sent piece by piece are counted out by their last piece.
    bool counted_out = false;
    struct CountOut {
      Impl& impl;
      bool& done;
      ~CountOut() {
        if (!done) impl.leave();
      }
    } count_out{*this, counted_out};
    if (!make_reply) {
      response.status = 404;
      response.set_content("no such page", "text/plain");
      return;
    }
    Reply reply = make_reply(entry);
    if (reply.hang) {
      wait_for_release(seen);
      response.status = 503;  // released: nobody waits for this reply any more
      return;
    }
    // As a real server does for a file it holds whole, a Range request gets 206 and the bytes asked
    // for: cpp-httplib cuts the body to the range whatever the status, and sends 206 only when the
    // status is left to it.
    if (reply.status != 200 || request.ranges.empty()) response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    if (reply.gzip) {
      reply.body = gzip(reply.body);
      response.set_header("Content-Encoding", "gzip");
    }
    if (!reply.cut_after && !reply.pause_after && !reply.chunked && !reply.announced_length && !reply.endless) {
      response.set_content(reply.body, reply.content_type);
      return;
    }
    if (reply.endless) {
      counted_out = true;
      leave();  // it never ends: counted out at once
      auto sent = std::make_shared<std::size_t>(0);
      response.set_chunked_content_provider(
          reply.content_type,
          [body = std::make_shared<const std::string>(std::move(reply.body)), sent](std::size_t offset,
                                                                                    httplib::DataSink& sink) {
            std::string piece;
            for (std::size_t at = offset % body->size(); piece.size() < (std::size_t{64} << 10); at = 0) {
              piece.append(*body, at);
            }
            if (!sink.write(piece.data(), piece.size())) return false;  // the client hung up
            *sent += piece.size();
            return true;
          },
          [this, index, sent](bool) {
            const std::lock_guard guard(lock);
            recorded[index].body_sent = *sent;
            recorded[index].body_whole = false;
          });
      return;
    }
    const std::size_t size = reply.announced_length.value_or(reply.body.size());
    const std::size_t cut = std::min({reply.cut_after.value_or(size), size, reply.body.size()});
    const std::size_t pause = std::min(reply.pause_after.value_or(size), size);
    // The provider and the releaser run on this request's worker thread, the releaser last.
    auto sent = std::make_shared<std::size_t>(0);
    auto left = std::make_shared<bool>(false);
    counted_out = true;
    auto release = [this, index, sent, left](bool whole) {
      if (!*left) leave();
      const std::lock_guard guard(lock);
      recorded[index].body_sent = *sent;
      recorded[index].body_whole = whole;
    };
    // Sends up to `length` bytes from `offset`; false ends the reply and drops the connection. The
    // body is shared, not copied, as cpp-httplib copies the provider.
    auto send = [this, body = std::make_shared<const std::string>(std::move(reply.body)), cut, pause, seen, sent,
                 left, size, paused = false](
                    std::size_t offset, std::size_t length, httplib::DataSink& sink) mutable {
      if (offset >= cut) return false;
      if (offset >= pause && !paused) {
        paused = true;
        wait_for_release(seen);
      }
      const std::size_t stop = offset < pause ? std::min(pause, cut) : cut;
      const std::size_t piece = std::min(stop - offset, length);
      if (offset + piece == size && !*left) {
        *left = true;
        leave();
      }
      if (!sink.write(body->data() + offset, piece)) return false;  // the client hung up
      *sent += piece;
      return true;
    };
    if (!reply.chunked) {
      response.set_content_provider(size, reply.content_type, std::move(send), std::move(release));
      return;
    }
    response.set_chunked_content_provider(
        reply.content_type,
        [send = std::move(send), size](std::size_t offset, httplib::DataSink& sink) mutable {
          if (offset >= size) {
            sink.done();
            return true;
          }
          return send(offset, std::size_t{64} << 10, sink);
        },
        std::move(release));
  }
};

Portal::Portal(Scheme scheme, std::chrono::seconds slow_reader_patience, const std::string& certificate)
    : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  if (scheme == Scheme::https) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    impl_->server = std::make_unique<httplib::SSLServer>(certificate_file(certificate).c_str(),
                                                         certificate_file("server-key.pem").c_str());
#else
    if (!tls_relay::available()) certificate_file(certificate);  // throws
    impl_->server = std::make_unique<httplib::Server>();
#endif
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("test portal cannot start");
  // Enough workers for the concurrency tests; idle keep-alive connections hold a worker each.
  impl_->server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  impl_->server->set_keep_alive_timeout(2);
  impl_->server->set_write_timeout(slow_reader_patience);
  impl_->server->set_tcp_nodelay(true);  // headers and body go out in separate writes
  use_exclusive_port(*impl_->server);
  impl_->server->Get(".*", [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
    impl->handle(request, response);
  });
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("test portal cannot bind");
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  if (scheme == Scheme::https) impl_->relay = std::make_unique<tls_relay::Lease>(impl_->port, certificate);
#endif
  // The socket listens from here on; connections wait in its backlog until the loop runs.
  impl_->thread = std::thread([impl = impl_.get()] {
    impl->server->listen_after_bind();
    impl->listen_returned = true;
  });
}

Portal::~Portal() {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  impl_->relay.reset();
#endif
  {
    const std::lock_guard guard(impl_->lock);
    impl_->stopping = true;
  }
  impl_->release.notify_all();
  // stop() only works once the accept loop has begun.
  while (!impl_->server->is_running() && !impl_->listen_returned) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server->stop();
  impl_->thread.join();
}

std::string Portal::base() const {
  int port = impl_->port;
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  if (impl_->relay) port = impl_->relay->port();
#endif
  return std::string(impl_->scheme == Scheme::https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
}

std::string Portal::url(std::string_view path) const { return base() + std::string(path); }

void Portal::set(const std::string& path, Reply reply) {
  set(path, [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void Portal::set(const std::string& path, std::function<Reply(const RecordedRequest&)> make_reply) {
  const std::lock_guard guard(impl_->lock);
  impl_->routes[path] = std::move(make_reply);
}

std::vector<RecordedRequest> Portal::requests() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->recorded;
}

std::vector<RecordedRequest> Portal::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> matching;
  for (auto& request : requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::size_t Portal::in_flight() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->active;
}

std::size_t Portal::peak_in_flight() const {
  const std::lock_guard guard(impl_->lock);
  return impl_->peak_active;
}

std::size_t Portal::connections(std::string_view prefix) const {
  std::set<int> ports;
  for (const auto& request : requests()) {
    if (request.path.starts_with(prefix)) ports.insert(request.client_port);
  }
  return ports.size();
}

void Portal::release_hung() {
  {
    const std::lock_guard guard(impl_->lock);
    ++impl_->release_count;
  }
  impl_->release.notify_all();
}

bool Portal::speaks_https() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  return true;
#else
  return tls_relay::available();
#endif
}

bool Portal::system_checks_certificates() {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  return true;
#else
  return tls_relay::system_checks_certificates();
#endif
}

int unused_port() {
  const SilentListener probe;
  return probe.port();  // closed again when the probe goes
}

}  // namespace duskmire::test_support
