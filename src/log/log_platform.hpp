// What the log asks of the platform: where a user's state files go, and who is writing.
#pragma once

#include <filesystem>

namespace duskmire::log {

// The folder for the launcher's state of this user ($XDG_STATE_HOME/duskmire,
// %LOCALAPPDATA%\Duskmire); empty when it cannot be told.
std::filesystem::path state_folder();

// This process's number, which tells the entries of two launchers running at once apart.
unsigned long process_number();

}  // namespace duskmire::log
