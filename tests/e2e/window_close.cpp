// Kept apart from the tests: Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include "e2e/window_close.hpp"

#include <X11/Xlib.h>

namespace duskmire::e2e {

bool request_window_close(const std::string& window_id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Window window = std::stoul(window_id, nullptr, 0);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XCloseDisplay(display);  // flushes the message out
  return sent != 0;
}

}  // namespace duskmire::e2e
