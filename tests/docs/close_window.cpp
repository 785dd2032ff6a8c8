// duskmire-close-window ID: asks the X window ID to close, as a window manager's close button does,
// so that its program ends as it does when a player closes it. xdotool's own windowclose destroys
// the window under the program instead.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/window_close.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: duskmire-close-window WINDOW-ID\n");
    return 2;
  }
  char* end = nullptr;
  std::strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0') {
    std::fprintf(stderr, "duskmire-close-window: %s is no window id\n", argv[1]);
    return 2;
  }
  if (!duskmire::e2e::request_window_close(argv[1])) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "duskmire-close-window: no X display (DISPLAY=%s), or it did not take the message for window %s\n",
                 display != nullptr ? display : "", argv[1]);
    return 1;
  }
  return 0;
}
