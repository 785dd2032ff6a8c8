#include "app/download_progress.hpp"

#include <utility>

namespace duskmire::app {

DownloadProgress::DownloadProgress(std::size_t count, std::function<void(double)> send,
                                   std::function<Clock::time_point()> now)
    : count_(count), send_(std::move(send)), now_(std::move(now)) {}

double DownloadProgress::after(std::size_t index, std::size_t count) {
  return static_cast<double>(index + 1) / static_cast<double>(count) * 100.0;
}

void DownloadProgress::started(std::size_t index) {
  current_ = index;
  last_at_ = now_();
}

void DownloadProgress::within(std::size_t index, std::uint64_t done, std::uint64_t total) {
  if (index != current_ || total == 0 || done >= total || count_ == 0) return;
  const double share = static_cast<double>(done) / static_cast<double>(total);
  const double value = (static_cast<double>(index) + share) / static_cast<double>(count_) * 100.0;
  if (value < last_ + kLeastStep || value >= after(index, count_)) return;
  const Clock::time_point now = now_();
  if (now - last_at_ < kLeastPause) return;
  last_ = value;
  last_at_ = now;
  send_(value);
}

void DownloadProgress::finished(std::size_t index) {
  last_ = after(index, count_);
  last_at_ = now_();
  send_(last_);
}

}  // namespace duskmire::app
