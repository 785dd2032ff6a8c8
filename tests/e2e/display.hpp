// Shared by the tests that need a real window.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace duskmire::e2e {

inline bool have_display() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

// An X server resets itself when its last client leaves, and a program that connects while it
// resets is turned away ("cannot open the display"). Between two tests nobody may be connected,
// so each test program first waits, up to `limit`, for a connection of its own and keeps it to
// the end: the server then cannot reset under the launchers the tests start. Returns what went
// wrong when no connection could be made.
std::optional<std::string> hold_display(std::chrono::seconds limit);

}  // namespace duskmire::e2e
