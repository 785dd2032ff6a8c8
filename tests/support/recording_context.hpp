// A shell context that records what the service sends to the page, in order.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"

namespace duskmire::test_support {

struct RecordedEvent {
  std::string name;
  nlohmann::json value;  // the event's one value
  // When it was sent; not compared.
  std::chrono::steady_clock::time_point at{};

  friend bool operator==(const RecordedEvent& a, const RecordedEvent& b) {
    return a.name == b.name && a.value == b.value;
  }
  friend void PrintTo(const RecordedEvent& event, std::ostream* out) {
    *out << event.name << '(' << event.value.dump() << ')';
  }
};

class RecordingContext : public shell::Context {
 public:
  void emit(std::string_view event, nlohmann::json values) override;
  void center_window() override;

  [[nodiscard]] std::vector<RecordedEvent> events() const;
  [[nodiscard]] int center_requests() const;

 private:
  mutable std::mutex lock_;
  std::vector<RecordedEvent> events_;
  int center_requests_ = 0;
};

// Whether `value` is one a download of `count` files sends at a file's end (k / count x 100): the
// values it sends within a file come as the bytes and the clock make them, more of them on a
// slow or busy machine.
bool is_progress_at_a_file_end(double value, std::size_t count);
// What the page sees without the values sent within a file: each file's text, its end's value.
std::vector<RecordedEvent> without_progress_within_files(const std::vector<RecordedEvent>& events, std::size_t count);

}  // namespace duskmire::test_support
