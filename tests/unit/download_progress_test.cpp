// The progress values of a download, on a clock of the test's own: exact at each file's end,
// moving within a file, and paced.
#include "app/download_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace duskmire::app {
namespace {

using namespace std::chrono_literals;

class Progress : public ::testing::Test {
 protected:
  DownloadProgress made(std::size_t count) {
    return DownloadProgress(count, [this](double value) { sent.push_back(value); }, [this] { return now; });
  }
  DownloadProgress::Clock::time_point now{};
  std::vector<double> sent;
};

TEST_F(Progress, EachFileEndsAtExactlyItsShare) {
  auto progress = made(3);
  for (std::size_t i = 0; i < 3; ++i) {
    progress.started(i);
    progress.finished(i);
  }
  EXPECT_EQ(sent, (std::vector<double>{33.33333333333333, 66.66666666666666, 100.0}));
  EXPECT_EQ(sent.back(), 100.0);
}

TEST_F(Progress, MovesWithinAFileByItsBytes_PacedByTimeAndStep) {
  auto progress = made(2);
  progress.started(0);
  progress.within(0, 100, 1000);
  EXPECT_TRUE(sent.empty()) << "not before 100 ms have passed since the file began";
  now += 100ms;
  progress.within(0, 100, 1000);
  EXPECT_EQ(sent, std::vector<double>{5.0}) << "((1 - 1) + 0.1) / 2 x 100";
  now += 1s;
  progress.within(0, 104, 1000);
  EXPECT_EQ(sent.size(), 1u) << "0.2 points is not yet a step";
  progress.within(0, 110, 1000);
  EXPECT_EQ(sent.size(), 2u);
  progress.within(0, 500, 1000);
  EXPECT_EQ(sent.size(), 2u) << "not twice within 100 ms";
  now += 100ms;
  progress.within(0, 400, 1000);
  EXPECT_EQ(sent.back(), 20.0);
  now += 100ms;
  progress.within(0, 300, 1000);
  EXPECT_EQ(sent.back(), 20.0) << "never back (a patch that gave way to the whole file starts over)";
  now += 100ms;
  progress.within(0, 1000, 1000);
  progress.within(0, 999999, 1000000);
  EXPECT_LT(sent.back(), 50.0) << "never the file's end before it ends";
  progress.within(0, 10, 0);
  progress.within(1, 10, 20);
  const std::size_t before_end = sent.size();
  EXPECT_EQ(before_end, 4u) << "an unknown size, or another file, moves nothing";
  progress.finished(0);
  EXPECT_EQ(sent.back(), 50.0);
  progress.started(1);
  now += 100ms;
  progress.within(1, 1, 4);
  EXPECT_EQ(sent.back(), 62.5) << "((2 - 1) + 0.25) / 2 x 100";
}

}  // namespace
}  // namespace duskmire::app
