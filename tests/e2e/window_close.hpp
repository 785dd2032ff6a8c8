// Closing a window as a player does, for the window tests and the documented-commands runner.
#pragma once

#include <string>

namespace duskmire::e2e {

// Sends the window (its X id, in any base std::stoul takes) what a window manager sends when the
// user presses its close button: a WM_DELETE_WINDOW message, so that its program ends as it does
// when a player closes it. False when there is no X display or the server did not take it.
bool request_window_close(const std::string& window_id);

}  // namespace duskmire::e2e
