// The "updateProgress" values of one download. After the k-th of n files the value is exactly
// k / n x 100 (the division first), so that the last file ends at exactly 100. Within a file it
// moves with the share of that file's bytes that are there, ((k - 1) + share) / n x 100, always
// below the value its end will give, never back, and paced: a new value only once it has moved
// by at least kLeastStep and kLeastPause has passed since the last one (or since the file began),
// so that a fast transfer does not flood the page's delivery queue and a short one sends none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>

namespace duskmire::app {

class DownloadProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kLeastStep = 0.5;  // percentage points
  static constexpr std::chrono::milliseconds kLeastPause{100};

  DownloadProgress(std::size_t count, std::function<void(double value)> send,
                   std::function<Clock::time_point()> now = Clock::now);

  // The file whose "Downloading" text the page now shows (index i is file k = i + 1).
  void started(std::size_t index);
  // `done` of its `total` bytes are there; `total` 0: its size is not known yet. A file other than
  // the one started moves nothing.
  void within(std::size_t index, std::uint64_t done, std::uint64_t total);
  // The file has ended, however: its exact value.
  void finished(std::size_t index);

  // The value after file `index` (0-based) of `count`.
  static double after(std::size_t index, std::size_t count);

 private:
  std::size_t count_;
  std::function<void(double)> send_;
  std::function<Clock::time_point()> now_;
  std::size_t current_ = std::numeric_limits<std::size_t>::max();
  double last_ = 0;
  Clock::time_point last_at_{};
};

}  // namespace duskmire::app
