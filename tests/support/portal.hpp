// A game portal and download server on 127.0.0.1 for tests: real sockets, real HTTP (cpp-httplib),
// plain or over TLS with the test root. Replies are set per path at any time and every request is
// recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duskmire::test_support {

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent gzip-compressed with Content-Encoding: gzip.
  bool gzip = false;
  // The whole length is announced but only this many body bytes are sent; then the connection
  // drops.
  std::optional<std::size_t> cut_after;
  // After this many body bytes the reply waits for release_hung() (or the portal's end), then
  // sends the rest.
  std::optional<std::size_t> pause_after;
  // Says nothing at all, not even a status line, until released; then drops the connection.
  bool hang = false;
  // Sent in chunks with no length announced, so the client learns the size only as it reads.
  bool chunked = false;
  // Announces this length whatever the body holds; once the body is sent the connection drops.
  // A reply can claim to be large without the test holding its bytes.
  std::optional<std::size_t> announced_length;
  // Sent in chunks with no length announced, the body over and over without end, until the client
  // hangs up: a server that streams for ever. The body must not be empty.
  bool endless = false;
};

Reply text_reply(std::string body, int status = 200, std::string content_type = "text/plain");
Reply json_reply(std::string body, int status = 200);
Reply redirect_reply(std::string location, int status = 302);

struct RecordedRequest {
  std::string path;
  std::string target;  // path and query exactly as sent
  int client_port = 0;  // tells connections apart
  std::vector<std::pair<std::string, std::string>> headers;
  // For a reply sent piece by piece (chunked, cut, paused or with an announced length), set once
  // its sending has ended: how many body bytes went out, and whether that was all of them (false
  // when the client hung up first).
  std::optional<std::size_t> body_sent;
  bool body_whole = false;

  // The value of a header, its name matched without regard to case.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// The root certificate the HTTPS portal's certificate (for 127.0.0.1) is signed with.
std::string test_ca_file();

class Portal {
 public:
  enum class Scheme { http, https };

  // `slow_reader_patience`: how long a reply waits for a client that has stopped reading before it
  // gives the connection up. A test that tells a client hanging up from one that merely stops
  // reading sets it beyond its own patience.
  // `certificate`: the test certificate an HTTPS portal shows (make_test_certificates.sh).
  explicit Portal(Scheme scheme = Scheme::http, std::chrono::seconds slow_reader_patience = std::chrono::seconds(5),
                  const std::string& certificate = "server.pem");
  // Whether this build's portal can serve HTTPS. The Windows build's has no TLS server of its
  // own: it serves HTTPS through the Linux TLS relay that runs beside the tests under Wine
  // (tls_relay.cpp), when the build names one.
  static bool speaks_https();
  // Whether a client that names no root file of its own has the server's certificate checked
  // against the system's roots: not under Wine, whose Schannel takes any certificate.
  static bool system_checks_certificates();
  ~Portal();
  Portal(const Portal&) = delete;
  Portal& operator=(const Portal&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  [[nodiscard]] std::string base() const;
  [[nodiscard]] std::string url(std::string_view path) const;

  // The reply for GET requests to `path` (the query is not part of it). Unset paths answer 404
  // with the body "no such page".
  void set(const std::string& path, Reply reply);
  // A reply made for each request, on the portal's worker threads.
  void set(const std::string& path, std::function<Reply(const RecordedRequest&)> make_reply);

  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // Lets every hung or paused reply go on.
  void release_hung();

  // Requests whose replies are still on their way: counted from the request's arrival until the
  // reply's last body byte is about to be sent (or the reply ends short), so a client that has
  // received a whole reply never finds it still counted. `peak_in_flight` is the most at once.
  [[nodiscard]] std::size_t in_flight() const;
  [[nodiscard]] std::size_t peak_in_flight() const;
  // The TCP connections (over HTTPS: the TLS handshakes) that requests whose path begins with
  // `prefix` came on.
  [[nodiscard]] std::size_t connections(std::string_view prefix = "/") const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port nothing listens on (connections to it are refused).
int unused_port();

// A port that takes TCP connections (the kernel completes them) and never says a word.
class SilentListener {
 public:
  // On a port the system chooses, or on `port`.
  explicit SilentListener(int port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  std::intptr_t socket_ = -1;  // a loopback::Socket
  int port_ = 0;
};

}  // namespace duskmire::test_support
