// Starting the game client from the client folder.
#pragma once

#include <filesystem>
#include <string>

namespace duskmire::app {

inline constexpr const char* kClientExecutable = "otclient_dx_x64.exe";

// Starts the client executable inside `install_dir` (made absolute against the working folder)
// with the one argument "--local-settings", that folder as its working folder, this process's
// environment, the null device for its standard streams and no other descriptor of this process,
// without waiting for it. True once the process exists. Where the system cannot run a Windows
// program itself, a Windows client is started through Wine (client_launch_posix.cpp).
bool start_game_client(const std::string& install_dir);

// Whether `file` is a Windows program (a PE image): it begins with "MZ", and the offset stored at
// 0x3C of that header leads to the signature "PE\0\0".
bool is_windows_program(const std::filesystem::path& file);

}  // namespace duskmire::app
