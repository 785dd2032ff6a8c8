// Waiting in tests for something another thread or process does. Every wait has a deadline far
// beyond what a busy machine needs, so a regression shows as a failure that names what was
// awaited rather than as a run that never ends; none of these limits measures speed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace duskmire::test_support {

inline constexpr std::chrono::seconds kPatience{120};

// Polls `condition` until it holds or `limit` passes; says whether it held.
template <class Condition>
[[nodiscard]] bool eventually(Condition condition, std::chrono::seconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// For a wait that cannot be given a deadline of its own (joining a thread that is inside a
// call): while armed, ends the test program with a message once `limit` has passed, since a
// test cannot go on past a thread that never returns.
class Watchdog {
 public:
  explicit Watchdog(std::string awaited, std::chrono::seconds limit = kPatience)
      : awaited_(std::move(awaited)), thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!disarmed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "\nwaited %lld s for %s; ending the test program\n",
                         static_cast<long long>(limit.count()), awaited_.c_str());
            std::fflush(stderr);
            std::_Exit(70);
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    disarmed_.notify_all();
    thread_.join();
  }

 private:
  std::string awaited_;
  std::mutex mutex_;
  std::condition_variable disarmed_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace duskmire::test_support
