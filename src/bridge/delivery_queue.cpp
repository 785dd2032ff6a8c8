#include "bridge/delivery_queue.hpp"

#include <algorithm>
#include <utility>

#include "bridge/utf8.hpp"

namespace duskmire::bridge {

namespace {

// `item` as a batch of one, "[item]".
std::string batch_of_one(const nlohmann::json& item) {
  const std::string text = to_page_json(item);
  std::string batch;
  batch.reserve(text.size() + 2);
  batch += '[';
  batch += text;
  batch += ']';
  return batch;
}

}  // namespace

DeliveryQueue::DeliveryQueue(std::function<void(std::chrono::milliseconds)> wake, std::chrono::milliseconds interval)
    : interval_(interval), wake_(std::move(wake)) {}

void DeliveryQueue::push_result(std::uint64_t call_id, const nlohmann::json& result) {
  push(batch_of_one({{"kind", "result"}, {"id", call_id}, {"value", result}}));
}

void DeliveryQueue::push_refusal(std::uint64_t call_id, std::string_view reason) {
  push(batch_of_one({{"kind", "refusal"}, {"id", call_id}, {"reason", std::string(reason)}}));
}

void DeliveryQueue::push_event(std::string_view name, const nlohmann::json& values) {
  std::string item = batch_of_one({{"kind", "event"}, {"name", std::string(name)}, {"values", values}});
  bool must_wake = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const auto same = std::find_if(latest_events_.begin(), latest_events_.end(),
                                   [&](const auto& entry) { return entry.first == name; });
    if (same != latest_events_.end()) latest_events_.erase(same);
    latest_events_.emplace_back(std::string(name), values);
    enqueue_locked(std::move(item), must_wake, delay);
  }
  if (must_wake) wake_(delay);
}

void DeliveryQueue::push_replay() {
  std::vector<std::pair<std::string, nlohmann::json>> latest;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || latest_events_.empty()) return;
    latest = latest_events_;
  }
  // Encoded outside the lock, as every item is; a value pushed meanwhile goes behind these and is
  // newer, so the page still ends with the latest.
  std::string batch;
  for (const auto& [name, values] : latest) {
    const std::string item = to_page_json({{"kind", "replay"}, {"name", name}, {"values", values}});
    batch += batch.empty() ? '[' : ',';
    batch += item;
  }
  batch += ']';
  push(std::move(batch));
}

void DeliveryQueue::push(std::string item) {
  bool must_wake = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    enqueue_locked(std::move(item), must_wake, delay);
  }
  // Outside the lock: the wake hook may take locks of its own (the GLib main context's).
  if (must_wake) wake_(delay);
}

void DeliveryQueue::enqueue_locked(std::string item, bool& must_wake, std::chrono::milliseconds& delay) {
  items_.push_back(std::move(item));
  must_wake = !wake_pending_;
  wake_pending_ = true;
  if (must_wake && last_taken_) {
    const auto since_taken = Clock::now() - *last_taken_;
    if (since_taken < interval_) delay = std::chrono::ceil<std::chrono::milliseconds>(interval_ - since_taken);
  }
}

std::string DeliveryQueue::take_batch() {
  std::deque<std::string> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    wake_pending_ = false;
    if (!items.empty()) last_taken_ = Clock::now();
  }
  if (items.empty()) return {};
  if (items.size() == 1) return std::move(items.front());
  // Each item is "[...]": its inside joins the others' in one array.
  std::size_t size = 1;
  for (const auto& item : items) size += item.size() - 1;
  std::string batch;
  batch.reserve(size);
  for (const auto& item : items) {
    batch += batch.empty() ? '[' : ',';
    batch.append(item, 1, item.size() - 2);
  }
  batch += ']';
  return batch;
}

void DeliveryQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  items_.clear();
}

}  // namespace duskmire::bridge
