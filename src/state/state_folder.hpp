// Where the launcher keeps what it writes for this user between runs: its log, which client files
// it has verified, the highest release it has installed. Each platform has its own file
// (state_folder_posix.cpp, state_folder_windows.cpp), chosen by the build.
#pragma once

#include <filesystem>

namespace duskmire::state {

// $XDG_STATE_HOME/duskmire (by default ~/.local/state/duskmire) on Linux,
// %LOCALAPPDATA%\Duskmire on Windows; empty when it cannot be told (for instance without a home
// folder). Asked anew at each call: tests point XDG_STATE_HOME elsewhere.
std::filesystem::path state_folder();

}  // namespace duskmire::state
