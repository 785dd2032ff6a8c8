// What the log asks of the platform beyond the state folder (state/state_folder.hpp): who is
// writing.
#pragma once

namespace duskmire::log {

// This process's number, which tells the entries of two launchers running at once apart.
unsigned long process_number();

}  // namespace duskmire::log
