// The one first-in-first-out road from every task to the page. Results and events are queued as
// JSON text in the order the service produces them; the window thread takes them all at once and
// hands them to the page as one batch, so nothing overtakes anything else.
//
// Encoding happens in push_*, on the thread that pushes: a large result costs its own call's task
// the time, never the window thread. Each item is queued as a batch of its own, so that when it is
// taken alone, as a large result usually is, the window thread hands it on without copying it.
//
// Batches go out at most once a frame. A download emits two events a file, hundreds a second;
// handed over one by one, each would have the page run its handlers and draw a picture nobody
// has time to see, on the cores the download needs. Within a frame they join one batch, which
// the page handles in one task and draws once; nothing is dropped or reordered, and an item
// queued after a quiet spell goes at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace duskmire::bridge {

class DeliveryQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // About one picture of a 60 Hz display.
  static constexpr std::chrono::milliseconds kDefaultInterval{16};

  // `wake(delay)` is called (from whichever thread queued) when the queue turns non-empty; it must
  // ask the window thread to call take_batch() once `delay` has passed (zero: as soon as it can).
  // The delay is what remains of `interval` since the last batch was taken. `wake` is not called
  // again until take_batch() has been.
  explicit DeliveryQueue(std::function<void(std::chrono::milliseconds delay)> wake,
                         std::chrono::milliseconds interval = kDefaultInterval);

  void push_result(std::uint64_t call_id, const nlohmann::json& result);
  void push_refusal(std::uint64_t call_id, std::string_view reason);
  void push_event(std::string_view name, const nlohmann::json& values);

  // Queues again, as replays behind everything queued so far, the latest values of every event
  // pushed so far, one replay per event name, in the order they were last pushed. For a document
  // that took the place of one whose deliveries were lost (the web view reloaded the page after its
  // page process failed): the bridge script holds a replay until the page subscribes to its event,
  // so the new document's handlers learn where the service stands. Nothing when no event was ever
  // pushed.
  void push_replay();

  // Everything queued so far as one JSON array text, or an empty text when nothing is queued.
  // A single item is handed over as it was queued; several are joined.
  std::string take_batch();

  // After this, pushes are dropped and `wake` is not called again.
  void close();

 private:
  void push(std::string item);
  void enqueue_locked(std::string item, bool& must_wake, std::chrono::milliseconds& delay);

  std::mutex mutex_;
  std::deque<std::string> items_;
  // The values last pushed for each event name, the most recently pushed name last.
  std::vector<std::pair<std::string, nlohmann::json>> latest_events_;
  bool wake_pending_ = false;
  bool closed_ = false;
  // Empty until a batch has been taken: the first item goes at once, whatever the clock reads.
  // (steady_clock's epoch is no "long ago": on Linux it is the moment the machine booted.)
  std::optional<Clock::time_point> last_taken_;
  std::chrono::milliseconds interval_;
  std::function<void(std::chrono::milliseconds)> wake_;
};

}  // namespace duskmire::bridge
