// The one HTTP client of the service: GET requests over libcurl, shared by every task.
//
// What the portal sees: GET only, HTTP/2 when the TLS handshake agrees on it, no headers of ours
// beyond Host, a User-Agent naming the client and Accept-Encoding gzip (decoded before the body is
// handed on), no cookies, redirects followed with a Referer for at most 10 requests in a row,
// proxies from the usual environment variables, certificates checked against the system's roots.
// Idle connections are kept for reuse, and closed once they have been idle for a limit (90 s)
// whether or not the client is used again.
//
// Failures are values: an Outcome whose error reads  Get "<address>": <cause>.
//
// Each request may bound its reply's body. A body over its limit is read no further: the transfer
// ends there, its connection with it, and the request counts as failed.
//
// A request may ask for ranges of the file (Range, with If-Range): it then asks for no gzip, and
// the caller sees the final reply's status and headers (Content-Range, Content-Type, ETag,
// Last-Modified, Content-Encoding) before its body, to take or refuse it (range_reply.hpp reads
// such replies).
//
// The client's parts, one job a file: http_client.cpp the single requests, http_batch.cpp the
// batch of requests in flight, http_pool.cpp the connection pool and its policy,
// http_transfer.cpp one request's way through its redirects, http_headers.cpp the header block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_headers.hpp"

namespace duskmire::net {

struct HttpOptions {
  // PEM file of the roots to trust instead of the system's; only tests set it.
  std::string ca_file;
  // Limits of their own; the whole request and the reading of the body have none.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  // How long a connection may stay open unused before it is closed.
  std::chrono::milliseconds idle_limit{std::chrono::seconds(90)};
};

class HttpClient {
 public:
  using Options = HttpOptions;

  // For requests whose body may be as large as the server makes it.
  static constexpr std::size_t kNoBodyLimit = std::numeric_limits<std::size_t>::max();

  struct Outcome {
    // The final reply's status line and headers arrived (its body may still have broken off) and
    // its body stayed within the request's limit.
    bool replied = false;
    // The final reply's body was over the request's limit: announced so, or so once decoded. The
    // reply is not one to use, so `replied` is false.
    bool too_large = false;
    // The final reply's status code, once it replied.
    long status = 0;
    // Empty when the whole body arrived; otherwise  Get "<address>": <cause>.
    std::string error;
    // The same failure in its parts: the address it happened at (the last one asked for, where a
    // redirect led elsewhere) and the cause alone, in libcurl's words or ours. Empty with `error`.
    std::string failed_at;
    std::string cause;
    // The final reply's headers, once it replied.
    ReplyHeaders headers;

    [[nodiscard]] bool ok() const { return error.empty(); }
  };

  struct TextReply {
    Outcome outcome;
    // Every body byte that arrived, also when the body broke off; nothing when it was too large.
    std::string body;
  };

  // Takes the final reply's body piece by piece as it arrives; returning false ends the transfer
  // with an error. A redirect is followed as soon as its headers are in: its body is never read.
  // The sink never gets more than the request's limit in all: the piece that would take the body
  // over it ends the transfer instead.
  using BodySink = std::function<bool(std::string_view piece)>;

  // How much of a reply body is taken from the connection at a time, and so the most the sink gets
  // in one piece. Large pieces suit client files written straight to disk: fewer system calls on
  // both sides for each byte.
  enum class Pieces { standard, large };

  // Sees the final reply's status and headers before any of its body; false ends the transfer,
  // and the request fails with "the reply was not taken". Redirects never reach it.
  using ReplyCheck = std::function<bool(const ReplyHeaders& headers)>;

  struct GetOptions {
    Pieces pieces = Pieces::standard;
    std::size_t body_limit = kNoBodyLimit;
    // The Range header's value ("bytes=0-99,200-299"); empty: the whole body. Redirected requests
    // carry it too.
    std::string range;
    // The If-Range header's value: an ETag or Last-Modified an earlier reply gave for the file.
    std::string if_range;
    ReplyCheck on_reply;
  };

  // A stop request on `stop` makes transfers in flight fail within about a second, and every
  // later one at once.
  explicit HttpClient(Options options = {}, std::stop_token stop = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from any number of threads at once. `body_limit` counts the body's bytes as the
  // sink gets them, after gzip decoding: what the reply costs the caller, not the wire.
  Outcome get(const std::string& address, const BodySink& sink, Pieces pieces = Pieces::standard,
              std::size_t body_limit = kNoBodyLimit);
  Outcome get(const std::string& address, const BodySink& sink, const GetOptions& options);
  TextReply get_text(const std::string& address, std::size_t body_limit = kNoBodyLimit);

  // Whether the stop request has come: every request from now on fails at once.
  [[nodiscard]] bool abandoned() const { return stop_.stop_requested(); }

  // Several requests in flight at once on one thread: over HTTP/2 as streams of one connection,
  // otherwise over a connection each. Its connections stay in the client's pool between batches,
  // so the next batch to the same server finds them open. One thread uses a batch at a time.
  class Batch {
   public:
    explicit Batch(HttpClient& client);
    ~Batch();  // requests still in flight end, their sinks unused from then on
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Starts a request that `wait` reports under `id`. The sink (and the options' reply check,
    // called on the thread that waits) is kept until then.
    void start(std::size_t id, const std::string& address, BodySink sink, Pieces pieces = Pieces::standard,
               std::size_t body_limit = kNoBodyLimit);
    void start(std::size_t id, const std::string& address, BodySink sink, GetOptions options);
    // Requests started and not yet reported by `wait`.
    [[nodiscard]] std::size_t in_flight() const;

    struct Ended {
      std::size_t id;
      Outcome outcome;
    };
    // Drives the requests in flight until at least one has ended (redirects followed), and reports
    // every one that has. A stop request ends them all at once, as failed.
    std::vector<Ended> wait();

   private:
    struct Lane;
    HttpClient& client_;
    std::unique_ptr<Lane> lane_;
    std::vector<Ended> early_;  // requests that ended as they were started
  };

 private:
  struct Pool;
  Options options_;
  std::stop_token stop_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace duskmire::net
