// The client's batch: several requests in flight on one thread, over one multi handle (a lane)
// that keeps its connections in the pool between batches.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "net/http_client.hpp"
#include "net/http_pool.hpp"
#include "net/http_transfer.hpp"

namespace duskmire::net {

using detail::kAbandoned;
using detail::Request;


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
  start(id, address, std::move(sink), GetOptions{.pieces = pieces, .body_limit = body_limit});
}

void HttpClient::Batch::start(std::size_t id, const std::string& address, BodySink sink, GetOptions options) {
  Lane::Slot slot{.id = id,
                  .handle = lane_->take_handle(),
                  .request = std::make_unique<Request>(address, std::move(sink), std::move(options), client_.stop_,
                                                       client_.options_.tls_handshake_timeout,
                                                       client_.pool_->revocation)};
  std::vector<Ended> refused;
  if (lane_->lane->multi == nullptr || slot.handle->easy == nullptr || client_.stop_.stop_requested()) {
    refused.push_back({id, slot.request->failure(false, client_.stop_.stop_requested()
                                                            ? kAbandoned
                                                            : "the HTTP client could not set up a transfer")});
  } else {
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
