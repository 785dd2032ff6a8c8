// The client's connection pool and its policy: pooled easy handles and batch lanes, each holding
// the few connections it last used, closed once idle for the limit by the pool's own thread; the
// options every handle is made with. Nothing outside src/net/ includes it.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/certificate_revocation.hpp"
#include "net/http_client.hpp"
#include "net/http_transfer.hpp"

namespace duskmire::net {

struct HttpClient::Pool {
  struct Handle {
    CURL* easy = nullptr;
    std::array<char, CURL_ERROR_SIZE> details{};
    bool tls_context_hook = false;
    std::string origin;
    detail::Clock::time_point idle_since;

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
    detail::Clock::time_point idle_since;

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

  explicit Pool(const Options& options);

  ~Pool();

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks.at(data).unlock();
  }

  // Closes every idle handle once it has been idle for the limit, and with it its connections,
  // whether or not the pool is used again. Runs on the pool's own thread until the pool goes.
  void sweep_until_closing();

  template <class Item>
  void move_expired(std::vector<std::unique_ptr<Item>>& from, std::vector<std::unique_ptr<Item>>& to,
                    detail::Clock::time_point now) const {
    const auto fresh_end = std::stable_partition(
        from.begin(), from.end(), [&](const auto& item) { return now - item->idle_since < options.idle_limit; });
    std::move(fresh_end, from.end(), std::back_inserter(to));
    from.erase(fresh_end, from.end());
  }

  // The idle handles and lanes whose connections are due to close, taken out of the pool. Needs
  // idle_lock.
  Expired take_expired(detail::Clock::time_point now);

  // A lane of its own for one batch, with the connections of the last batch if it is still open.
  // Its `multi` is null when libcurl could not provide one.
  std::unique_ptr<Lane> acquire_lane();

  // Takes back a lane whose transfers have all been removed from its multi handle.
  void release_lane(std::unique_ptr<Lane> lane);

  // A handle of its own for one call, preferably one that last talked to `origin` and so may
  // hold an open connection there. Its `easy` is null when libcurl could not provide one.
  std::unique_ptr<Handle> acquire(std::string_view origin);

  void release(std::unique_ptr<Handle> handle, std::string origin);

  std::unique_ptr<Handle> create();

  const Options& options;
  CertificateRevocation revocation;  // outlives every transfer: declared before the handles
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::string user_agent;
  std::mutex idle_lock;
  std::condition_variable idle_changed;  // with idle_lock: a handle came back, or the pool closes
  std::vector<std::unique_ptr<Handle>> idle;
  std::vector<std::unique_ptr<Lane>> idle_lanes;
  bool closing = false;
  std::thread sweeper;  // started last, joined first
};

}  // namespace duskmire::net
