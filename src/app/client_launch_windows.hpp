// The Windows half of starting the game client: how its command line is written.
#pragma once

#include <string>
#include <string_view>

namespace duskmire::app {

// `argument` as one argument of a Windows command line: unchanged when it needs no quoting,
// otherwise in double quotes with backslashes and quotes escaped as CommandLineToArgvW and the C
// runtime read them back.
std::wstring command_line_argument(std::wstring_view argument);

}  // namespace duskmire::app
