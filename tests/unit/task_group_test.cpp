#include "bridge/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace duskmire::bridge {
namespace {

using Clock = std::chrono::steady_clock;

// The shell's wait for the calls still running once its window has closed.
TEST(TaskGroup, JoinUntilReportsATaskStillRunningAtTheDeadline_AndJoinsItOnceItEnds) {
  TaskGroup tasks;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  tasks.start([&finished] { ++finished; });
  tasks.start([released, &finished] {
    released.wait();
    ++finished;
  });

  // The deadline has already passed: only the answer for this moment is asked for.
  EXPECT_FALSE(tasks.join_until(Clock::now()));
  release.set_value();
  EXPECT_TRUE(tasks.join_until(Clock::now() + std::chrono::minutes(5)));
  EXPECT_EQ(finished.load(), 2);
  EXPECT_TRUE(tasks.join_until(Clock::now())) << "nothing is left to wait for";
}

TEST(TaskGroup, JoinUntilWithNoTasksIsTrueAtOnce) {
  TaskGroup tasks;
  EXPECT_TRUE(tasks.join_until(Clock::now()));
}

}  // namespace
}  // namespace duskmire::bridge
