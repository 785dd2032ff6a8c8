#include "bridge/delivery_queue.hpp"

#include <utility>

#include "bridge/utf8.hpp"

namespace duskmire::bridge {

DeliveryQueue::DeliveryQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

void DeliveryQueue::push_result(std::uint64_t call_id, const nlohmann::json& result) {
  push(to_page_json({{"kind", "result"}, {"id", call_id}, {"value", result}}));
}

void DeliveryQueue::push_refusal(std::uint64_t call_id, std::string_view reason) {
  push(to_page_json({{"kind", "refusal"}, {"id", call_id}, {"reason", std::string(reason)}}));
}

void DeliveryQueue::push_event(std::string_view name, const nlohmann::json& values) {
  push(to_page_json({{"kind", "event"}, {"name", std::string(name)}, {"values", values}}));
}

void DeliveryQueue::push(std::string item) {
  bool must_wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    items_.push_back(std::move(item));
    must_wake = !wake_pending_;
    wake_pending_ = true;
  }
  // Outside the lock: the wake hook may take locks of its own (the GLib main context's).
  if (must_wake) wake_();
}

std::string DeliveryQueue::take_batch() {
  std::deque<std::string> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    wake_pending_ = false;
  }
  if (items.empty()) return {};
  std::size_t size = 2;
  for (const auto& item : items) size += item.size() + 1;
  std::string batch;
  batch.reserve(size);
  batch += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) batch += ',';
    batch += items[i];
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
