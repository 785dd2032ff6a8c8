// Shared by the tests that need a real window.
#pragma once

#include <cstdlib>

namespace duskmire::e2e {

inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace duskmire::e2e
