#include "net/http_pool.hpp"

#include <optional>

namespace duskmire::net {

namespace {

using detail::Clock;

// libcurl's shared connection cache is not safe across threads, so each pooled easy handle keeps
// its own few connections, and so does each pooled batch lane (a multi handle): 21 idle handles of
// 4 connections and one idle lane of 16 bound the idle connections to 100.
constexpr std::size_t kIdleHandles = 21;
constexpr long kConnectionsPerHandle = 4;
constexpr std::size_t kIdleLanes = 1;
constexpr long kConnectionsPerLane = 16;
constexpr long kKeepAliveSeconds = 15;

void init_curl_once() {
  // Before the first handle exists; the entry point constructs the client before any task runs.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  static_cast<void>(result);  // a failed init shows up as handles that cannot be created
}

}  // namespace

HttpClient::Pool::Pool(const Options& options) : options(options), revocation(options.ca_file) {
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
  user_agent = std::string("Duskmire-Launcher/1.0 libcurl/") +
               curl_version_info(CURLVERSION_NOW)->version;
  sweeper = std::thread([this] { sweep_until_closing(); });
}

HttpClient::Pool::~Pool() {
  {
    const std::lock_guard guard(idle_lock);
    closing = true;
  }
  idle_changed.notify_all();
  sweeper.join();
  idle.clear();  // easy handles before the share they use
  idle_lanes.clear();
  if (share != nullptr) curl_share_cleanup(share);
}

void HttpClient::Pool::sweep_until_closing() {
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

HttpClient::Pool::Expired HttpClient::Pool::take_expired(Clock::time_point now) {
  Expired expired;
  move_expired(idle, expired.handles, now);
  move_expired(idle_lanes, expired.lanes, now);
  return expired;
}

std::unique_ptr<HttpClient::Pool::Lane> HttpClient::Pool::acquire_lane() {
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

void HttpClient::Pool::release_lane(std::unique_ptr<Lane> lane) {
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

std::unique_ptr<HttpClient::Pool::Handle> HttpClient::Pool::acquire(std::string_view origin) {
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

void HttpClient::Pool::release(std::unique_ptr<Handle> handle, std::string origin) {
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

std::unique_ptr<HttpClient::Pool::Handle> HttpClient::Pool::create() {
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
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  // Schannel (Windows) would ask the certificate's revocation servers inside the handshake, for
  // as long as the system likes; the question is asked once the handshake is done instead,
  // within the handshake's limit (detail::on_request_ready). The other TLS libraries ignore this.
  set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::max<std::chrono::seconds::rep>(
                               1, std::chrono::ceil<std::chrono::seconds>(options.idle_limit).count())));
  set(CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &detail::on_header);
  set(CURLOPT_WRITEFUNCTION, &detail::on_body);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &detail::on_progress);
  set(CURLOPT_PREREQFUNCTION, &detail::on_request_ready);
  if (!ok) {
    curl_easy_cleanup(easy);
    return handle;
  }
  // Only some TLS libraries have this hook (OpenSSL does, Windows's Schannel does not); without
  // it the handshake is timed from the connection (note_connection).
  handle->tls_context_hook = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &detail::on_tls_context) == CURLE_OK;
  handle->easy = easy;
  return handle;
}
}  // namespace duskmire::net
