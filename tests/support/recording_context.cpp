#include "support/recording_context.hpp"

#include <gtest/gtest.h>

namespace duskmire::test_support {

void RecordingContext::emit(std::string_view event, nlohmann::json values) {
  // Every event of the service carries exactly one value.
  EXPECT_TRUE(values.is_array() && values.size() == 1) << event << ' ' << values.dump();
  const std::lock_guard guard(lock_);
  events_.push_back({std::string(event), values.is_array() && !values.empty() ? values[0] : nullptr,
                     std::chrono::steady_clock::now()});
}

void RecordingContext::center_window() {
  const std::lock_guard guard(lock_);
  ++center_requests_;
}

std::vector<RecordedEvent> RecordingContext::events() const {
  const std::lock_guard guard(lock_);
  return events_;
}

int RecordingContext::center_requests() const {
  const std::lock_guard guard(lock_);
  return center_requests_;
}

bool is_progress_at_a_file_end(double value, std::size_t count) {
  for (std::size_t k = 1; k <= count; ++k) {
    if (value == static_cast<double>(k) / static_cast<double>(count) * 100.0) return true;
  }
  return false;
}

std::vector<RecordedEvent> without_progress_within_files(const std::vector<RecordedEvent>& events, std::size_t count) {
  std::vector<RecordedEvent> kept;
  for (const auto& event : events) {
    if (event.name == "updateProgress" && !is_progress_at_a_file_end(event.value.get<double>(), count)) continue;
    kept.push_back(event);
  }
  return kept;
}

}  // namespace duskmire::test_support
