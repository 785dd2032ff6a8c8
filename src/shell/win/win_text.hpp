// Text at the Windows boundary for the window backend: the shared conversions under the names
// this backend has always used.
#pragma once

#include "windows/windows_text.hpp"

namespace duskmire::shell::win {

using windows::error_text;
using windows::last_error_text;
using windows::to_utf8;
using windows::to_wide;

}  // namespace duskmire::shell::win
