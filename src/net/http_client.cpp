#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace duskmire::net {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequestsInARow = 10;  // the first request and up to 9 redirects
// libcurl's shared connection cache is not safe across threads, so each pooled easy handle keeps
// its own few connections, and so does each pooled batch lane (a multi handle): 21 idle handles of
// 4 connections and one idle lane of 16 bound the idle connections to 100.
constexpr std::size_t kIdleHandles = 21;
constexpr long kConnectionsPerHandle = 4;
constexpr std::size_t kIdleLanes = 1;
constexpr long kConnectionsPerLane = 16;
// A redirect's body is read and dropped when it is this small and comes this soon, so that its
// connection can carry the next request; a larger or slower one costs the connection instead.
// (Over HTTP/2 only the stream is reset, and the connection lives on anyway.)
constexpr std::uint64_t kRedirectBodyToDrain = 16 * 1024;
constexpr std::chrono::milliseconds kRedirectDrainTime{1000};
constexpr long kKeepAliveSeconds = 15;
constexpr long kLargePieces = long{1} << 20;

constexpr std::string_view kAbandoned = "request abandoned: the launcher is closing";

void init_curl_once() {
  // Before the first handle exists; the entry point constructs the client before any task runs.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  static_cast<void>(result);  // a failed init shows up as handles that cannot be created
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://authority" of an address: which pooled handle most likely holds a connection to it.
std::string origin_of(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return std::string(address);
  return std::string(address.substr(0, address.find('/', scheme_end + 3)));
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

// State of one request (one curl_easy_perform), reached from libcurl's callbacks.
struct Transfer {
  enum class Abort { none, stopped, handshake_timeout };

  CURL* easy = nullptr;
  const HttpClient::BodySink* sink = nullptr;
  std::stop_token stop;
  std::chrono::milliseconds handshake_limit{};
  std::size_t body_limit = HttpClient::kNoBodyLimit;

  std::string location;          // of the reply being received; empty when it names none
  // Of the reply being received: the length its headers announce, and whether that length is of
  // an encoded body (which says nothing of the decoded size the limit counts).
  std::optional<std::uint64_t> announced_length;
  bool encoded = false;
  std::size_t body_taken = 0;    // decoded body bytes handed to the sink
  bool over_limit = false;
  bool headers_ended = false;    // a final (not 1xx) reply's header block has ended
  bool redirect_ended = false;   // a redirect's headers are in; its body is never used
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

  [[nodiscard]] long status() const {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  [[nodiscard]] bool is_redirect() const { return !location.empty() && is_redirect_status(status()); }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (starts_with_ignoring_case(line, "HTTP/")) {
    transfer.location.clear();
    transfer.headers_ended = false;
    transfer.announced_length.reset();
    transfer.encoded = false;
  } else if (trim(line).empty()) {
    transfer.headers_ended = transfer.status() >= 200;
    if (transfer.headers_ended && transfer.is_redirect()) {
      // Everything a redirect says is in its headers. Its body may be large or never come: unless
      // it is announced small on a connection that would otherwise be lost, the transfer ends here
      // and the Location is asked for at once.
      transfer.redirect_ended = true;
      long version = 0;
      curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
      const bool multiplexed = version >= CURL_HTTP_VERSION_2_0;
      if (multiplexed || !transfer.announced_length || *transfer.announced_length > kRedirectBodyToDrain) return 0;
      transfer.draining_since = Clock::now();
      return length;
    }
    if (transfer.headers_ended && !transfer.encoded && transfer.announced_length &&
        *transfer.announced_length > transfer.body_limit) {
      // Too large by its own word: not a byte of it is worth reading.
      transfer.over_limit = true;
      return 0;
    }
  } else if (starts_with_ignoring_case(line, "Location:")) {
    transfer.location = trim(line.substr(9));
  } else if (starts_with_ignoring_case(line, "Content-Length:")) {
    const std::string_view value = trim(line.substr(15));
    std::uint64_t announced = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), announced);
    if (error == std::errc() && end == value.data() + value.size()) transfer.announced_length = announced;
  } else if (starts_with_ignoring_case(line, "Content-Encoding:")) {
    const std::string_view value = trim(line.substr(17));
    transfer.encoded = !value.empty() && !starts_with_ignoring_case(value, "identity");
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

int on_request_ready(void* user, char*, char*, int, int) {
  static_cast<Transfer*>(user)->request_ready = true;
  return CURL_PREREQFUNC_OK;
}

std::string cause_of(CURLcode code, const Transfer& transfer, const char* details) {
  if (transfer.over_limit) return "reply larger than " + std::to_string(transfer.body_limit) + " bytes";
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    switch (transfer.abort) {
      case Transfer::Abort::stopped: return std::string(kAbandoned);
      case Transfer::Abort::handshake_timeout: return "TLS handshake timeout";
      case Transfer::Abort::none: break;
    }
  }
  if (code == CURLE_WRITE_ERROR && transfer.sink_refused) return "the body could not be stored";
  const std::string_view text = trim(details);
  return text.empty() ? curl_easy_strerror(code) : std::string(text);
}

// One call's way through its redirects: one transfer on its easy handle per address, the first
// and each redirect's Location in turn. Lives at one place while libcurl holds its address.
class Request {
 public:
  Request(std::string address, HttpClient::BodySink sink, std::size_t body_limit, const std::stop_token& stop,
          std::chrono::milliseconds handshake_limit)
      : current_(std::move(address)), sink_(std::move(sink)), body_limit_(body_limit), stop_(stop),
        handshake_limit_(handshake_limit) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // The address asked for now: the first, or where the last redirect led.
  [[nodiscard]] const std::string& address() const { return current_; }

  [[nodiscard]] HttpClient::Outcome failure(bool replied, std::string_view cause) const {
    return HttpClient::Outcome{.replied = replied, .error = "Get \"" + current_ + "\": " + std::string(cause)};
  }

  // Sets `easy` up for a transfer of the current address; an error when libcurl refuses it.
  CURLcode begin(CURL* easy, char* details, bool tls_context_hook) {
    ++requests_;
    transfer_ = Transfer{.easy = easy, .sink = &sink_, .stop = stop_, .handshake_limit = handshake_limit_,
                         .body_limit = body_limit_, .handshake_from_connection = !tls_context_hook};
    details_ = details;
    details_[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer_);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer_);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer_);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer_);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer_);
    curl_easy_setopt(easy, CURLOPT_REFERER, referer_.empty() ? nullptr : referer_.c_str());
    return curl_easy_setopt(easy, CURLOPT_URL, wire_form(current_).c_str());
  }

  // Once the transfer that `begin` set up has ended with `code`: the call's outcome, or nothing
  // when a redirect is to be followed (with `begin` again, for the new address).
  std::optional<HttpClient::Outcome> end(CURLcode code) {
    if (code == CURLE_OK && !transfer_.redirect_ended) {
      return HttpClient::Outcome{.replied = true, .status = transfer_.status(), .error = {}};
    }
    if (!transfer_.redirect_ended) {
      // A reply over the limit is no reply to use: its headers may be in, but it does not count.
      HttpClient::Outcome outcome =
          failure(transfer_.headers_ended && !transfer_.over_limit, cause_of(code, transfer_, details_));
      outcome.too_large = transfer_.over_limit;
      if (outcome.replied) outcome.status = transfer_.status();
      return outcome;
    }
    std::string target = redirect_target(wire_form(current_), transfer_.location);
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

 private:
  std::string current_;
  std::string referer_;
  HttpClient::BodySink sink_;
  std::size_t body_limit_;
  std::stop_token stop_;
  std::chrono::milliseconds handshake_limit_;
  int requests_ = 0;
  Transfer transfer_;
  char* details_ = nullptr;  // the handle's error buffer, set by begin
};

}  // namespace

struct HttpClient::Pool {
  struct Handle {
    CURL* easy = nullptr;
    std::array<char, CURL_ERROR_SIZE> details{};
    bool tls_context_hook = false;
    std::string origin;
    Clock::time_point idle_since;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
      if (easy != nullptr) curl_easy_cleanup(easy);
    }
  };

  // A multi handle for batches, holding the connections its transfers opened, and the easy
  // handles it last ran, none of them in it while the lane is idle.
  struct Lane {
    CURLM* multi = nullptr;
    std::vector<std::unique_ptr<Handle>> handles;
    Clock::time_point idle_since;

    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() {
      handles.clear();
      if (multi != nullptr) curl_multi_cleanup(multi);  // closes its connections
    }
  };

  // What has been idle for the limit, taken out of the pool to be closed outside its lock.
  struct Expired {
    std::vector<std::unique_ptr<Handle>> handles;
    std::vector<std::unique_ptr<Lane>> lanes;
    [[nodiscard]] bool empty() const { return handles.empty() && lanes.empty(); }
    void clear() {
      handles.clear();
      lanes.clear();
    }
  };

  explicit Pool(const Options& options) : options(options) {
    init_curl_once();
    share = curl_share_init();
    if (share != nullptr) {
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      // Name lookups and TLS sessions are safe to share between threads; connections are not.
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // libcurl adds "Accept: */*" unless told not to; the portal is to see only Host, User-Agent
    // and Accept-Encoding.
    no_accept_header = curl_slist_append(nullptr, "Accept:");
    user_agent = std::string("Duskmire-Launcher/1.0 libcurl/") +
                 curl_version_info(CURLVERSION_NOW)->version;
    sweeper = std::thread([this] { sweep_until_closing(); });
  }

  ~Pool() {
    {
      const std::lock_guard guard(idle_lock);
      closing = true;
    }
    idle_changed.notify_all();
    sweeper.join();
    idle.clear();  // easy handles before the share they use
    idle_lanes.clear();
    if (share != nullptr) curl_share_cleanup(share);
    curl_slist_free_all(no_accept_header);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks.at(data).unlock();
  }

  // Closes every idle handle once it has been idle for the limit, and with it its connections,
  // whether or not the pool is used again. Runs on the pool's own thread until the pool goes.
  void sweep_until_closing() {
    std::unique_lock lock(idle_lock);
    while (!closing) {
      auto expired = take_expired(Clock::now());
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();  // closing connections may talk to the network: outside the lock
        lock.lock();
        continue;
      }
      std::optional<Clock::time_point> oldest;
      for (const auto& handle : idle) oldest = std::min(oldest.value_or(handle->idle_since), handle->idle_since);
      for (const auto& lane : idle_lanes) oldest = std::min(oldest.value_or(lane->idle_since), lane->idle_since);
      if (!oldest) {
        idle_changed.wait(lock);
      } else {
        idle_changed.wait_until(lock, *oldest + options.idle_limit);
      }
    }
  }

  template <class Item>
  void move_expired(std::vector<std::unique_ptr<Item>>& from, std::vector<std::unique_ptr<Item>>& to,
                    Clock::time_point now) const {
    const auto fresh_end = std::stable_partition(
        from.begin(), from.end(), [&](const auto& item) { return now - item->idle_since < options.idle_limit; });
    std::move(fresh_end, from.end(), std::back_inserter(to));
    from.erase(fresh_end, from.end());
  }

  // The idle handles and lanes whose connections are due to close, taken out of the pool. Needs
  // idle_lock.
  Expired take_expired(Clock::time_point now) {
    Expired expired;
    move_expired(idle, expired.handles, now);
    move_expired(idle_lanes, expired.lanes, now);
    return expired;
  }

  // A lane of its own for one batch, with the connections of the last batch if it is still open.
  // Its `multi` is null when libcurl could not provide one.
  std::unique_ptr<Lane> acquire_lane() {
    Expired expired;
    std::unique_ptr<Lane> chosen;
    {
      const std::lock_guard guard(idle_lock);
      expired = take_expired(Clock::now());
      if (!idle_lanes.empty()) {
        chosen = std::move(idle_lanes.back());
        idle_lanes.pop_back();
      }
    }
    expired.clear();  // outside the lock
    if (chosen) return chosen;
    chosen = std::make_unique<Lane>();
    chosen->multi = curl_multi_init();
    if (chosen->multi != nullptr) {
      curl_multi_setopt(chosen->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(chosen->multi, CURLMOPT_MAXCONNECTS, kConnectionsPerLane);
    }
    return chosen;
  }

  // Takes back a lane whose transfers have all been removed from its multi handle.
  void release_lane(std::unique_ptr<Lane> lane) {
    if (!lane || lane->multi == nullptr) return;
    lane->idle_since = Clock::now();
    std::unique_ptr<Lane> surplus;
    {
      const std::lock_guard guard(idle_lock);
      idle_lanes.push_back(std::move(lane));
      if (idle_lanes.size() > kIdleLanes) {
        surplus = std::move(idle_lanes.front());
        idle_lanes.erase(idle_lanes.begin());
      }
    }
    idle_changed.notify_all();
  }

  // A handle of its own for one call, preferably one that last talked to `origin` and so may
  // hold an open connection there. Its `easy` is null when libcurl could not provide one.
  std::unique_ptr<Handle> acquire(std::string_view origin) {
    Expired expired;
    std::unique_ptr<Handle> chosen;
    {
      const std::lock_guard guard(idle_lock);
      // The sweeper may not have come round to a handle that has just reached the limit.
      expired = take_expired(Clock::now());

      auto match = std::find_if(idle.rbegin(), idle.rend(),
                                [&](const auto& handle) { return handle->origin == origin; });
      if (match == idle.rend() && !idle.empty()) match = idle.rbegin();
      if (match != idle.rend()) {
        chosen = std::move(*match);
        idle.erase(std::next(match).base());
      }
    }
    expired.clear();  // closing connections may talk to the network: outside the lock
    if (chosen) return chosen;
    return create();
  }

  void release(std::unique_ptr<Handle> handle, std::string origin) {
    if (!handle || handle->easy == nullptr) return;
    handle->origin = std::move(origin);
    handle->idle_since = Clock::now();
    std::unique_ptr<Handle> surplus;
    {
      const std::lock_guard guard(idle_lock);
      idle.push_back(std::move(handle));
      if (idle.size() > kIdleHandles) {
        surplus = std::move(idle.front());
        idle.erase(idle.begin());
      }
    }
    idle_changed.notify_all();  // the sweeper may be waiting for a first idle handle
  }

  std::unique_ptr<Handle> create() {
    auto handle = std::make_unique<Handle>();
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return handle;
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_NOSIGNAL, 1L);
    if (share != nullptr) set(CURLOPT_SHARE, share);
    set(CURLOPT_ERRORBUFFER, handle->details.data());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_USERAGENT, user_agent.c_str());
    set(CURLOPT_HTTPHEADER, no_accept_header);
    if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
    // Schannel (Windows) asks the certificate's revocation servers and, by default, fails when
    // they cannot be reached, as behind many firewalls: a revoked certificate still fails, an
    // unanswered question does not. The other TLS libraries check no revocation and ignore this.
    set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::chrono::seconds::rep>(
                                 1, std::chrono::ceil<std::chrono::seconds>(options.idle_limit).count())));
    set(CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(CURLOPT_PREREQFUNCTION, &on_request_ready);
    if (!ok) {
      curl_easy_cleanup(easy);
      return handle;
    }
    // Only some TLS libraries have this hook (OpenSSL does, Windows's Schannel does not); without
    // it the handshake is timed from the connection (note_connection).
    handle->tls_context_hook = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context) == CURLE_OK;
    handle->easy = easy;
    return handle;
  }

  const Options& options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  curl_slist* no_accept_header = nullptr;
  std::string user_agent;
  std::mutex idle_lock;
  std::condition_variable idle_changed;  // with idle_lock: a handle came back, or the pool closes
  std::vector<std::unique_ptr<Handle>> idle;
  std::vector<std::unique_ptr<Lane>> idle_lanes;
  bool closing = false;
  std::thread sweeper;  // started last, joined first
};

HttpClient::HttpClient(Options options, std::stop_token stop)
    : options_(std::move(options)), stop_(std::move(stop)), pool_(std::make_unique<Pool>(options_)) {}

HttpClient::~HttpClient() = default;

HttpClient::Outcome HttpClient::get(const std::string& address, const BodySink& sink, Pieces pieces,
                                    std::size_t body_limit) {
  Request request(address, sink, body_limit, stop_, options_.tls_handshake_timeout);
  if (stop_.stop_requested()) return request.failure(false, kAbandoned);

  // The handle goes back to the pool however the call ends, remembered for the last origin.
  struct Lease {
    Pool& pool;
    std::unique_ptr<Pool::Handle> handle;
    const Request& request;
    ~Lease() { pool.release(std::move(handle), origin_of(request.address())); }
  } lease{*pool_, pool_->acquire(origin_of(address)), request};
  CURL* const easy = lease.handle->easy;
  if (easy == nullptr) return request.failure(false, "the HTTP client could not set up a transfer");
  // Before every transfer: a pooled handle still carries the size of whatever it fetched last.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, pieces == Pieces::large ? kLargePieces : long{CURL_MAX_WRITE_SIZE});

  for (;;) {
    if (stop_.stop_requested()) return request.failure(false, kAbandoned);
    CURLcode code = request.begin(easy, lease.handle->details.data(), lease.handle->tls_context_hook);
    if (code == CURLE_OK) code = curl_easy_perform(easy);
    if (auto outcome = request.end(code)) return std::move(*outcome);
  }
}

HttpClient::TextReply HttpClient::get_text(const std::string& address, std::size_t body_limit) {
  TextReply reply;
  reply.outcome = get(
      address,
      [&reply](std::string_view piece) {
        reply.body.append(piece);
        return true;
      },
      Pieces::standard, body_limit);
  // What came of a body that was too large is no part of any reply; its memory goes back now.
  if (reply.outcome.too_large) reply.body = std::string();
  return reply;
}

struct HttpClient::Batch::Lane {
  struct Slot {
    std::size_t id = 0;
    std::unique_ptr<Pool::Handle> handle;
    std::unique_ptr<Request> request;
  };

  explicit Lane(HttpClient& client) : pool(*client.pool_), lane(pool.acquire_lane()) {
    // Wakes a wait() that polls the network, so that the requests in flight end at once.
    wake.emplace(client.stop_, [multi = lane->multi] {
      if (multi != nullptr) curl_multi_wakeup(multi);
    });
  }

  ~Lane() {
    wake.reset();  // before the multi handle goes back to the pool, which may close it
    for (Slot& slot : slots) curl_multi_remove_handle(lane->multi, slot.handle->easy);
    for (Slot& slot : slots) lane->handles.push_back(std::move(slot.handle));
    slots.clear();
    pool.release_lane(std::move(lane));
  }

  std::unique_ptr<Pool::Handle> take_handle() {
    if (!lane->handles.empty()) {
      auto handle = std::move(lane->handles.back());
      lane->handles.pop_back();
      return handle;
    }
    return pool.create();
  }

  // Puts the slot's request on the network, or reports it ended when libcurl refuses its address.
  void launch(Slot slot, std::vector<Ended>& ended) {
    for (;;) {
      const CURLcode code =
          slot.request->begin(slot.handle->easy, slot.handle->details.data(), slot.handle->tls_context_hook);
      if (code == CURLE_OK && curl_multi_add_handle(lane->multi, slot.handle->easy) == CURLM_OK) {
        slots.push_back(std::move(slot));
        return;
      }
      if (auto outcome = slot.request->end(code == CURLE_OK ? CURLE_FAILED_INIT : code)) {
        ended.push_back({slot.id, std::move(*outcome)});
        lane->handles.push_back(std::move(slot.handle));
        return;
      }
    }
  }

  Pool& pool;
  std::unique_ptr<Pool::Lane> lane;
  std::vector<Slot> slots;
  std::optional<std::stop_callback<std::function<void()>>> wake;
};

HttpClient::Batch::Batch(HttpClient& client) : client_(client), lane_(std::make_unique<Lane>(client)) {}

HttpClient::Batch::~Batch() = default;

std::size_t HttpClient::Batch::in_flight() const { return lane_->slots.size() + early_.size(); }

void HttpClient::Batch::start(std::size_t id, const std::string& address, BodySink sink, Pieces pieces,
                              std::size_t body_limit) {
  Lane::Slot slot{.id = id,
                  .handle = lane_->take_handle(),
                  .request = std::make_unique<Request>(address, std::move(sink), body_limit, client_.stop_,
                                                       client_.options_.tls_handshake_timeout)};
  std::vector<Ended> refused;
  if (lane_->lane->multi == nullptr || slot.handle->easy == nullptr || client_.stop_.stop_requested()) {
    refused.push_back({id, slot.request->failure(false, client_.stop_.stop_requested()
                                                            ? kAbandoned
                                                            : "the HTTP client could not set up a transfer")});
  } else {
    curl_easy_setopt(slot.handle->easy, CURLOPT_BUFFERSIZE,
                     pieces == Pieces::large ? kLargePieces : long{CURL_MAX_WRITE_SIZE});
    // Over HTTPS, requests that start together wait for the first connection's handshake, which
    // tells whether it speaks HTTP/2, and then share it rather than each opening one of their own.
    // Plain HTTP is HTTP/1.1 here, where waiting would only hold them back.
    curl_easy_setopt(slot.handle->easy, CURLOPT_PIPEWAIT,
                     starts_with_ignoring_case(address, "https://") ? 1L : 0L);
    lane_->launch(std::move(slot), refused);
  }
  // Reported by the next wait(), like every other end.
  for (Ended& ended : refused) early_.push_back(std::move(ended));
}

std::vector<HttpClient::Batch::Ended> HttpClient::Batch::wait() {
  std::vector<Ended> ended = std::move(early_);
  early_.clear();
  CURLM* const multi = lane_->lane->multi;
  while (ended.empty() && !lane_->slots.empty()) {
    if (client_.stop_.stop_requested()) {
      for (Lane::Slot& slot : lane_->slots) {
        curl_multi_remove_handle(multi, slot.handle->easy);
        ended.push_back({slot.id, slot.request->failure(false, kAbandoned)});
        lane_->lane->handles.push_back(std::move(slot.handle));
      }
      lane_->slots.clear();
      break;
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* const easy = message->easy_handle;
      const CURLcode code = message->data.result;
      const auto at = std::find_if(lane_->slots.begin(), lane_->slots.end(),
                                   [easy](const Lane::Slot& slot) { return slot.handle->easy == easy; });
      if (at == lane_->slots.end()) continue;
      Lane::Slot slot = std::move(*at);
      lane_->slots.erase(at);
      curl_multi_remove_handle(multi, easy);
      if (auto outcome = slot.request->end(code)) {
        ended.push_back({slot.id, std::move(*outcome)});
        lane_->lane->handles.push_back(std::move(slot.handle));
      } else if (client_.stop_.stop_requested()) {
        ended.push_back({slot.id, slot.request->failure(false, kAbandoned)});
        lane_->lane->handles.push_back(std::move(slot.handle));
      } else {
        lane_->launch(std::move(slot), ended);  // the redirect's Location
      }
    }
    if (!ended.empty() || lane_->slots.empty()) break;
    // libcurl's own timers (and the progress callback's checks) need a turn at least each second.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  return ended;
}

}  // namespace duskmire::net
