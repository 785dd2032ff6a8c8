// Starting the game client from the client folder.
#pragma once

#include <string>

namespace duskmire::app {

inline constexpr const char* kClientExecutable = "otclient_dx_x64.exe";

// Starts the client executable inside `install_dir` (made absolute against the working folder)
// with the one argument "--local-settings", that folder as its working folder, this process's
// environment, the null device for its standard streams and no other descriptor of this process,
// without waiting for it. True once the process exists.
bool start_game_client(const std::string& install_dir);

}  // namespace duskmire::app
