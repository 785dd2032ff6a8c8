#include "bridge/delivery_queue.hpp"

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
  push(batch_of_one({{"kind", "event"}, {"name", std::string(name)}, {"values", values}}));
}

void DeliveryQueue::push(std::string item) {
  bool must_wake = false;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(item));
    must_wake = !wake_pending_;
    wake_pending_ = true;
    if (must_wake && last_taken_) {
      const auto since_taken = Clock::now() - *last_taken_;
      if (since_taken < interval_) delay = std::chrono::ceil<std::chrono::milliseconds>(interval_ - since_taken);
    }
  }
  // Outside the lock: the wake hook may take locks of its own (the GLib main context's).
  if (must_wake) wake_(delay);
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
