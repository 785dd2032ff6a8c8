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

}  // namespace duskmire::test_support
