// Every window test program holds the X server for its whole run (see hold_display).
#include <gtest/gtest.h>

#include "e2e/display.hpp"

namespace {

class HeldDisplay : public testing::Environment {
 public:
  void SetUp() override {
    using namespace std::chrono_literals;
    if (!duskmire::e2e::have_display()) return;
    if (const auto error = duskmire::e2e::hold_display(60s)) FAIL() << *error;
  }
};

[[maybe_unused]] testing::Environment* const held_display =
    testing::AddGlobalTestEnvironment(new HeldDisplay);

}  // namespace
