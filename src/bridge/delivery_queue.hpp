// The one first-in-first-out road from every task to the page. Results and events are queued as
// JSON text in the order the service produces them; the window thread takes them all at once and
// hands them to the page as one batch, so nothing overtakes anything else.
//
// Encoding happens in push_*, on the thread that pushes: a large result costs its own call's task
// the time, never the window thread. Each item is queued as a batch of its own, so that when it is
// taken alone, as a large result usually is, the window thread hands it on without copying it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace duskmire::bridge {

class DeliveryQueue {
 public:
  // `wake` is called (from whichever thread queued) when the queue turns non-empty; it must ask
  // the window thread to call take_batch() soon. It is not called again until that has happened.
  explicit DeliveryQueue(std::function<void()> wake);

  void push_result(std::uint64_t call_id, const nlohmann::json& result);
  void push_refusal(std::uint64_t call_id, std::string_view reason);
  void push_event(std::string_view name, const nlohmann::json& values);

  // Everything queued so far as one JSON array text, or an empty text when nothing is queued.
  // A single item is handed over as it was queued; several are joined.
  std::string take_batch();

  // After this, pushes are dropped and `wake` is not called again.
  void close();

 private:
  void push(std::string item);

  std::mutex mutex_;
  std::deque<std::string> items_;
  bool wake_pending_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
};

}  // namespace duskmire::bridge
