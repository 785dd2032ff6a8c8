#include "bridge/delivery_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace duskmire::bridge {
namespace {

using nlohmann::json;

TEST(DeliveryQueue, HandsOverWhatWasQueuedAsOneArrayInOrder) {
  struct Row {
    const char* name;
    std::vector<std::function<void(DeliveryQueue&)>> pushes;
    json batch;
  };
  const auto result = [](std::uint64_t id, json value) {
    return [id, value](DeliveryQueue& queue) { queue.push_result(id, value); };
  };
  const auto event = [](const char* name, json values) {
    return [name, values](DeliveryQueue& queue) { queue.push_event(name, values); };
  };
  const auto refusal = [](std::uint64_t id, const char* reason) {
    return [id, reason](DeliveryQueue& queue) { queue.push_refusal(id, reason); };
  };
  const Row rows[] = {
      {"one result alone", {result(1, "{}")}, json::array({{{"kind", "result"}, {"id", 1}, {"value", "{}"}}})},
      {"events before the result that sent them",
       {event("updateProgress", {100}), event("updateText", {"Game is Ready!"}), result(7, true)},
       json::array({{{"kind", "event"}, {"name", "updateProgress"}, {"values", {100}}},
                    {{"kind", "event"}, {"name", "updateText"}, {"values", {"Game is Ready!"}}},
                    {{"kind", "result"}, {"id", 7}, {"value", true}}})},
      {"a refusal among results",
       {result(2, nullptr), refusal(3, "expected 1 argument, got 2"), result(4, json::array({"a.dat"}))},
       json::array({{{"kind", "result"}, {"id", 2}, {"value", nullptr}},
                    {{"kind", "refusal"}, {"id", 3}, {"reason", "expected 1 argument, got 2"}},
                    {{"kind", "result"}, {"id", 4}, {"value", {"a.dat"}}}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int wakes = 0;
    DeliveryQueue queue([&wakes](std::chrono::milliseconds) { ++wakes; });
    for (const auto& push : row.pushes) push(queue);
    EXPECT_EQ(wakes, 1) << "woken once until the window thread takes the batch";

    const std::string batch = queue.take_batch();
    EXPECT_EQ(json::parse(batch, nullptr, false), row.batch) << batch;
    EXPECT_EQ(queue.take_batch(), "") << "nothing is handed over twice";
    row.pushes.front()(queue);
    EXPECT_EQ(wakes, 2) << "woken again once the batch was taken";
  }
}

// After a reload the new document is told where the service stands: the latest value of each
// event, in the order the events were last sent, behind what was already queued.
TEST(DeliveryQueue, ReplaysTheLatestValueOfEachEventInTheOrderTheyWereLastSent) {
  DeliveryQueue queue([](std::chrono::milliseconds) {});
  queue.push_replay();
  EXPECT_EQ(queue.take_batch(), "") << "no event was ever sent: nothing to replay";

  queue.push_event("updateText", {"Downloading a.dat..."});
  queue.push_event("updateProgress", {50});
  queue.push_event("updateError", {"Failed to connect to update server."});
  queue.push_event("updateText", {"Downloading b.dat..."});
  queue.push_result(9, true);
  (void)queue.take_batch();
  queue.push_result(10, false);
  queue.push_replay();
  EXPECT_EQ(json::parse(queue.take_batch(), nullptr, false),
            json::array({{{"kind", "result"}, {"id", 10}, {"value", false}},
                         {{"kind", "replay"}, {"name", "updateProgress"}, {"values", {50}}},
                         {{"kind", "replay"}, {"name", "updateError"}, {"values", {"Failed to connect to update server."}}},
                         {{"kind", "replay"}, {"name", "updateText"}, {"values", {"Downloading b.dat..."}}}}));
}

// The window thread is asked to wait out what is left of the interval since the last batch, so a
// burst reaches the page a frame at a time; the first item, and one after a quiet spell, go at once.
TEST(DeliveryQueue, HandsOverABurstAtMostOnceAnInterval) {
  using std::chrono::milliseconds;
  // Intervals no stall of a loaded machine can outlast. The second is longer than any machine has
  // been up: steady_clock counts from boot, so a queue that took its epoch for "the last batch
  // went long ago" would make the first item wait out the rest of it, whatever the uptime.
  for (const milliseconds interval : {milliseconds(std::chrono::hours(1)),
                                      milliseconds(std::chrono::hours(24 * 365 * 10))}) {
    SCOPED_TRACE(interval.count());
    std::vector<milliseconds> delays;
    DeliveryQueue queue([&delays](milliseconds delay) { delays.push_back(delay); }, interval);

    queue.push_event("updateText", {"Downloading a.dat..."});
    ASSERT_EQ(delays.size(), 1u);
    EXPECT_EQ(delays.back(), milliseconds(0)) << "nothing was handed over before: no wait";

    const auto taken = std::chrono::steady_clock::now();
    EXPECT_NE(queue.take_batch(), "");
    queue.push_event("updateProgress", {50});
    queue.push_event("updateText", {"Downloading b.dat..."});
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(delays.size(), 2u) << "one wake for the items queued before the next take";
    EXPECT_GT(delays.back(), milliseconds(0));
    EXPECT_LE(delays.back(), interval);
    EXPECT_GE(delays.back() + (asked - taken), interval) << "the wait covers the rest of the interval";
    EXPECT_EQ(json::parse(queue.take_batch()).size(), 2u) << "both events in one batch";
  }
  {
    constexpr milliseconds interval{1};
    std::vector<milliseconds> delays;
    DeliveryQueue queue([&delays](milliseconds delay) { delays.push_back(delay); }, interval);
    queue.push_result(8, true);
    EXPECT_NE(queue.take_batch(), "");
    // A quiet spell longer than the interval: the passing of time is what is tested here.
    std::this_thread::sleep_for(2 * interval);
    queue.push_result(9, true);
    ASSERT_EQ(delays.size(), 2u);
    EXPECT_EQ(delays.back(), milliseconds(0)) << "after a quiet spell an item goes at once";
  }
}

TEST(DeliveryQueue, DropsEverythingOnceClosed) {
  int wakes = 0;
  DeliveryQueue queue([&wakes](std::chrono::milliseconds) { ++wakes; });
  queue.push_result(1, "kept");
  queue.close();
  queue.push_result(2, "dropped");
  EXPECT_EQ(queue.take_batch(), "");
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace duskmire::bridge
