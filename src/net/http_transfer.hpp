// One call's way to its final reply: a transfer on an easy handle per address (the first and each
// redirect's Location), libcurl's callbacks for it, and the failure causes in words. Shared by the
// client's single requests and its batches; nothing outside src/net/ includes it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/certificate_revocation.hpp"
#include "net/http_client.hpp"
#include "net/http_headers.hpp"

namespace duskmire::net::detail {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kAbandoned = "request abandoned: the launcher is closing";

// "scheme://authority" of an address: which pooled handle most likely holds a connection to it.
std::string origin_of(std::string_view address);

// libcurl's receive buffer for the pieces asked for.
long buffer_size(HttpClient::Pieces pieces);

// State of one transfer (one address), reached from libcurl's callbacks.
struct Transfer {
  enum class Abort { none, stopped, handshake_timeout, refused_certificate };

  CURL* easy = nullptr;
  const HttpClient::BodySink* sink = nullptr;
  const HttpClient::ReplyCheck* on_reply = nullptr;  // may be empty
  std::stop_token stop;
  std::chrono::milliseconds handshake_limit{};
  CertificateRevocation* revocation = nullptr;
  std::size_t body_limit = HttpClient::kNoBodyLimit;

  ReplyHeaderReader reader;      // of the reply being received
  std::size_t body_taken = 0;    // decoded body bytes handed to the sink
  bool over_limit = false;
  bool headers_ended = false;    // a final (not 1xx) reply's header block has ended
  bool redirect_ended = false;   // a redirect's headers are in; its body is never used
  bool reply_refused = false;    // the caller's check turned the final reply down
  // A redirect's small body is being read to the end, only to keep the connection.
  std::optional<Clock::time_point> draining_since;
  std::size_t drained = 0;
  bool sink_refused = false;
  std::optional<Clock::time_point> handshake_began;
  // The TLS library has no context hook (Schannel): the handshake is taken to begin when the
  // progress callback first finds the connection standing.
  bool handshake_from_connection = false;
  bool request_ready = false;   // connected (and TLS done), the request is about to go out
  Abort abort = Abort::none;
  std::string refusal;          // of the server's certificate, with Abort::refused_certificate

  [[nodiscard]] long status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  [[nodiscard]] bool is_redirect() const;
};

// libcurl's callbacks, set once on every pooled handle; their user data is the Transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
CURLcode on_tls_context(CURL*, void*, void* user);
int on_request_ready(void* user, char*, char*, int, int);

// One call's way through its redirects. Lives at one place while libcurl holds its address.
class Request {
 public:
  Request(std::string address, HttpClient::BodySink sink, HttpClient::GetOptions options, const std::stop_token& stop,
          std::chrono::milliseconds handshake_limit, CertificateRevocation& revocation);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The address asked for now: the first, or where the last redirect led.
  [[nodiscard]] const std::string& address() const { return current_; }
  [[nodiscard]] HttpClient::Pieces pieces() const { return options_.pieces; }

  [[nodiscard]] HttpClient::Outcome failure(bool replied, std::string_view cause) const;

  // Sets `easy` up for a transfer of the current address; an error when libcurl refuses it.
  CURLcode begin(CURL* easy, char* details, bool tls_context_hook);

  // Once the transfer that `begin` set up has ended with `code`: the call's outcome, or nothing
  // when a redirect is to be followed (with `begin` again, for the new address).
  std::optional<HttpClient::Outcome> end(CURLcode code);

 private:
  std::string current_;
  std::string referer_;
  HttpClient::BodySink sink_;
  HttpClient::GetOptions options_;
  std::stop_token stop_;
  std::chrono::milliseconds handshake_limit_;
  CertificateRevocation* revocation_;
  int requests_ = 0;
  Transfer transfer_;
  curl_slist* header_lines_ = nullptr;  // what the request sends beyond libcurl's own
  char* details_ = nullptr;  // the handle's error buffer, set by begin
};

}  // namespace duskmire::net::detail
