#include "net/http_transfer.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace duskmire::net::detail {

namespace {

constexpr int kMaxRequestsInARow = 10;  // the first request and up to 9 redirects
// A redirect's body is read and dropped when it is this small and comes this soon, so that its
// connection can carry the next request; a larger or slower one costs the connection instead.
// (Over HTTP/2 only the stream is reset, and the connection lives on anyway.)
constexpr std::uint64_t kRedirectBodyToDrain = 16 * 1024;
constexpr std::chrono::milliseconds kRedirectDrainTime{1000};
constexpr long kLargePieces = long{1} << 20;

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl refuses a blank in an address; other clients send it as %20, and so do we.
std::string wire_form(std::string_view address) {
  std::string wire;
  wire.reserve(address.size());
  for (const char c : address) {
    if (c == ' ') {
      wire += "%20";
    } else {
      wire += c;
    }
  }
  return wire;
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

Url parse_url(const std::string& address) {
  Url url(curl_url());
  if (url && curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) url.reset();
  return url;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string copy = text;
  curl_free(text);
  return copy;
}

// Where a redirect reply's Location leads, read against the address that was asked for, as
// libcurl reads it when it follows redirects itself; empty when it cannot be read.
std::string redirect_target(const std::string& from, const std::string& location) {
  const Url url = parse_url(from);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return {};
  return url_part(url.get(), CURLUPART_URL);
}

// The Referer a redirected request carries: the previous address without credentials or
// fragment, and none at all when a redirect leads from HTTPS to plain HTTP.
std::string referer_for(const std::string& from, const std::string& to) {
  const Url source = parse_url(from);
  const Url target = parse_url(to);
  if (!source || !target) return {};
  if (url_part(source.get(), CURLUPART_SCHEME) == "https" &&
      url_part(target.get(), CURLUPART_SCHEME) == "http") {
    return {};
  }
  curl_url_set(source.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(source.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(source.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url_part(source.get(), CURLUPART_URL);
}

}  // namespace

// "scheme://authority" of an address: which pooled handle most likely holds a connection to it.
std::string origin_of(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, address.find('/', scheme_end + 3)));
}

long buffer_size(HttpClient::Pieces pieces) {
  return pieces == HttpClient::Pieces::large ? kLargePieces : long{CURL_MAX_WRITE_SIZE};
}

bool Transfer::is_redirect() const { return !reader.headers().location.empty() && is_redirect_status(status()); }

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const ReplyHeaderReader::Line kind = transfer.reader.take(std::string_view(data, length));
  if (kind == ReplyHeaderReader::Line::status) {
    transfer.headers_ended = false;
    return length;
  }
  if (kind != ReplyHeaderReader::Line::end) return length;
  const ReplyHeaders& headers = transfer.reader.headers();
  transfer.headers_ended = transfer.status() >= 200;
  if (!transfer.headers_ended) return length;
  if (transfer.is_redirect()) {
    // Everything a redirect says is in its headers. Its body may be large or never come: unless
    // it is announced small on a connection that would otherwise be lost, the transfer ends here
    // and the Location is asked for at once.
    transfer.redirect_ended = true;
    long version = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    const bool multiplexed = version >= CURL_HTTP_VERSION_2_0;
    if (multiplexed || !headers.content_length || *headers.content_length > kRedirectBodyToDrain) return 0;
    transfer.draining_since = Clock::now();
    return length;
  }
  if (headers.content_encoding.empty() && headers.content_length && *headers.content_length > transfer.body_limit) {
    // Too large by its own word: not a byte of it is worth reading.
    transfer.over_limit = true;
    return 0;
  }
  if (transfer.on_reply != nullptr && *transfer.on_reply && !(*transfer.on_reply)(headers)) {
    transfer.reply_refused = true;
    return 0;
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.draining_since) {
    transfer.drained += length;
    return transfer.drained <= kRedirectBodyToDrain ? length : CURL_WRITEFUNC_ERROR;
  }
  if (length > transfer.body_limit - transfer.body_taken) {
    transfer.over_limit = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body_taken += length;
  if (!(*transfer.sink)(std::string_view(data, length))) {
    transfer.sink_refused = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// For an https transfer: starts the handshake clock once the TCP connection (to the server or to a
// proxy) stands. libcurl gives its connect time only once the whole connection, TLS included, is
// up; the local port is known as soon as the TCP connection is.
void note_connection(Transfer& transfer) {
  const char* scheme = nullptr;
  long local_port = 0;
  if (curl_easy_getinfo(transfer.easy, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
      std::string_view(scheme).size() == 5 && starts_with_ignoring_case(scheme, "https") &&
      curl_easy_getinfo(transfer.easy, CURLINFO_LOCAL_PORT, &local_port) == CURLE_OK && local_port > 0) {
    transfer.handshake_began = Clock::now();
  }
}

// libcurl calls this often (also while connecting and while a reply stalls), which makes it the
// place to notice a stop request and the handshake limit libcurl has no option for.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  if (transfer.stop.stop_requested()) {
    transfer.abort = Transfer::Abort::stopped;
    return 1;
  }
  if (transfer.handshake_from_connection && !transfer.handshake_began && !transfer.request_ready) {
    note_connection(transfer);
  }
  if (transfer.handshake_began && !transfer.request_ready &&
      Clock::now() - *transfer.handshake_began > transfer.handshake_limit) {
    transfer.abort = Transfer::Abort::handshake_timeout;
    return 1;
  }
  // A redirect body slower than promised: the Location is followed on a new connection.
  if (transfer.draining_since && Clock::now() - *transfer.draining_since > kRedirectDrainTime) return 1;
  return 0;
}

// Called once the TCP connection (through any proxy tunnel) stands and the TLS handshake begins.
CURLcode on_tls_context(CURL*, void*, void* user) {
  static_cast<Transfer*>(user)->handshake_began = Clock::now();
  return CURLE_OK;
}

// The connection stands, TLS included. Whether the certificate has been revoked is asked here,
// within what the handshake left of its limit (certificate_revocation.hpp).
int on_request_ready(void* user, char*, char*, int, int) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.request_ready = true;
  if (transfer.revocation == nullptr) return CURL_PREREQFUNC_OK;
  const auto spent = transfer.handshake_began
                         ? std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *transfer.handshake_began)
                         : std::chrono::milliseconds(0);
  transfer.refusal = transfer.revocation->refusal(
      transfer.easy, std::max(std::chrono::milliseconds(0), transfer.handshake_limit - spent));
  if (transfer.refusal.empty()) return CURL_PREREQFUNC_OK;
  transfer.abort = Transfer::Abort::refused_certificate;
  return CURL_PREREQFUNC_ABORT;
}

std::string cause_of(CURLcode code, const Transfer& transfer, const char* details) {
  if (transfer.over_limit) return "reply larger than " + std::to_string(transfer.body_limit) + " bytes";
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    switch (transfer.abort) {
      case Transfer::Abort::stopped: return std::string(kAbandoned);
      case Transfer::Abort::handshake_timeout: return "TLS handshake timeout";
      case Transfer::Abort::refused_certificate: return transfer.refusal;
      case Transfer::Abort::none: break;
    }
  }
  if (code == CURLE_WRITE_ERROR && transfer.sink_refused) return "the body could not be stored";
  if (transfer.reply_refused) return "the reply was not taken";
  const std::string_view text = trim_blanks(details);
  return text.empty() ? curl_easy_strerror(code) : std::string(text);
}

Request::Request(std::string address, HttpClient::BodySink sink, HttpClient::GetOptions options,
                 const std::stop_token& stop, std::chrono::milliseconds handshake_limit,
                 CertificateRevocation& revocation)
    : current_(std::move(address)), sink_(std::move(sink)), options_(std::move(options)), stop_(stop),
      handshake_limit_(handshake_limit), revocation_(&revocation) {
  // libcurl adds "Accept: */*" unless told not to; the portal is to see only Host, User-Agent
  // and Accept-Encoding, and a range request its Range and If-Range.
  header_lines_ = curl_slist_append(nullptr, "Accept:");
  if (!options_.range.empty()) header_lines_ = curl_slist_append(header_lines_, ("Range: " + options_.range).c_str());
  if (!options_.if_range.empty()) {
    header_lines_ = curl_slist_append(header_lines_, ("If-Range: " + options_.if_range).c_str());
  }
}

Request::~Request() { curl_slist_free_all(header_lines_); }

HttpClient::Outcome Request::failure(bool replied, std::string_view cause) const {
  return HttpClient::Outcome{.replied = replied,
                             .error = "Get \"" + current_ + "\": " + std::string(cause),
                             .failed_at = current_,
                             .cause = std::string(cause)};
}

CURLcode Request::begin(CURL* easy, char* details, bool tls_context_hook) {
  ++requests_;
  transfer_ = Transfer{.easy = easy, .sink = &sink_, .on_reply = &options_.on_reply, .stop = stop_,
                       .handshake_limit = handshake_limit_, .revocation = revocation_,
                       .body_limit = options_.body_limit,
                       .handshake_from_connection = !tls_context_hook};
  details_ = details;
  details_[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer_);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer_);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer_);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer_);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer_);
  curl_easy_setopt(easy, CURLOPT_REFERER, referer_.empty() ? nullptr : referer_.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_lines_);
  // A part of a compressed body cannot be placed in the file: a range request asks for the bytes
  // as they are, and decodes nothing (a reply that is encoded anyway is the caller's to refuse).
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, options_.range.empty() ? "gzip" : nullptr);
  // Before every transfer: a pooled handle still carries the size of whatever it fetched last.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, buffer_size(options_.pieces));
  return curl_easy_setopt(easy, CURLOPT_URL, wire_form(current_).c_str());
}

std::optional<HttpClient::Outcome> Request::end(CURLcode code) {
  const ReplyHeaders& headers = transfer_.reader.headers();
  if (code == CURLE_OK && !transfer_.redirect_ended) {
    return HttpClient::Outcome{.replied = true, .status = transfer_.status(), .error = {}, .headers = headers};
  }
  if (!transfer_.redirect_ended) {
    // A reply over the limit is no reply to use: its headers may be in, but it does not count.
    HttpClient::Outcome outcome =
        failure(transfer_.headers_ended && !transfer_.over_limit, cause_of(code, transfer_, details_));
    outcome.too_large = transfer_.over_limit;
    if (outcome.replied) {
      outcome.status = transfer_.status();
      outcome.headers = headers;
    }
    return outcome;
  }
  std::string target = redirect_target(wire_form(current_), headers.location);
  if (target.empty()) return failure(false, "failed to parse Location header");
  if (requests_ == kMaxRequestsInARow) {
    // Named by the address the tenth redirect pointed to: where the client would have gone.
    current_ = std::move(target);
    return failure(false, "stopped after 10 redirects");
  }
  referer_ = referer_for(wire_form(current_), target);
  current_ = std::move(target);
  return std::nullopt;
}

}  // namespace duskmire::net::detail
