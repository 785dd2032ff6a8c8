// Kept apart from the tests: Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "e2e/display.hpp"

namespace duskmire::e2e {

std::optional<std::string> hold_display(std::chrono::seconds limit) {
  // Never closed: the connection is meant to last as long as the test program.
  static Display* held = nullptr;
  if (held != nullptr) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int attempts = 0;
  while (true) {
    ++attempts;
    held = XOpenDisplay(nullptr);
    if (held != nullptr) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const char* display = std::getenv("DISPLAY");
  const char* authority = std::getenv("XAUTHORITY");
  return "no connection to the X server DISPLAY=" + std::string(display ? display : "") +
         " (XAUTHORITY=" + (authority ? authority : "unset") + ") after " +
         std::to_string(attempts) + " attempts in " + std::to_string(limit.count()) + " s";
}

}  // namespace duskmire::e2e
