// The platform's half of starting the game client. Each platform supplies it in a file of its own
// (client_launch_posix.cpp here), chosen by the build, so the portable launch logic has no #ifdef.
#pragma once

#include <filesystem>
#include <optional>

namespace duskmire::app {

// Starts `program` with the one argument "--local-settings" and `folder` as its working folder,
// with this process's environment, the null device for its standard streams and none of this
// process's other descriptors or handles, detached so that it outlives the launcher. Does not
// wait for it. True once the process exists.
bool start_client_process(const std::filesystem::path& folder, const std::filesystem::path& program);

// `folder` made absolute against the working folder by the system's own rules (separators made
// uniform, "." and ".." names applied, no separator at the end), or nothing when that fails. On
// Windows the system's: mingw's std::filesystem takes a network folder's "\\server" for a
// rooted "\server" once it normalises.
std::optional<std::filesystem::path> absolute_folder(const std::filesystem::path& folder);

}  // namespace duskmire::app
