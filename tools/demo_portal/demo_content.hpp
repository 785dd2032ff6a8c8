// What the demo portal serves besides the client files: its news, its status and a small demo
// client.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace duskmire::demo {

std::string news_reply();
std::string status_reply();

// The event whose gift the demo portal grants.
inline constexpr const char* gift_event_id = "winter-2026";

// Writes a small client into `folder` (created if missing): a few data files and a stand-in
// game client, otclient_dx_x64.exe, a shell script that appends its arguments and working
// folder to demo-client.log there. The same bytes every time.
std::error_code make_demo_client(const std::filesystem::path& folder);

}  // namespace duskmire::demo
