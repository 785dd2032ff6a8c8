// What the manifest tool needs from the console, which Windows does differently: the command
// line as UTF-8, and a standard output that writes bytes as they are.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace duskmire::manifest_tool {

// The arguments after the program's name, in UTF-8. Windows hands `argv` over in the system's
// code page, which cannot hold every folder name; the tool asks for the wide command line there.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard output without newline translation: the manifest's bytes are the same on every system.
void use_binary_standard_output();

// Creates `path`, which must not exist yet, readable and writable by its owner alone from the
// moment it exists (POSIX: permission bits 0600 given at creation, whatever the umask; Windows: an
// access list for the owner only, not inherited from the folder), and writes `content` into it.
// A secret key must never be readable by others, not even while it is being written.
std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view content);

}  // namespace duskmire::manifest_tool
