// What the manifest tool needs from the console, which Windows does differently: the command
// line as UTF-8, and a standard output that writes bytes as they are.
#pragma once

#include <string>
#include <vector>

namespace duskmire::manifest_tool {

// The arguments after the program's name, in UTF-8. Windows hands `argv` over in the system's
// code page, which cannot hold every folder name; the tool asks for the wide command line there.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Standard output without newline translation: the manifest's bytes are the same on every system.
void use_binary_standard_output();

}  // namespace duskmire::manifest_tool
