// Text at the Windows boundary: UTF-16 for the system's calls, UTF-8 everywhere else, and system
// errors in words.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace duskmire::shell::win {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// The system's own words for an error code or HRESULT, without the trailing line break; the
// number in hexadecimal when the system has none.
std::string error_text(HRESULT result);
std::string last_error_text();  // GetLastError() as above

}  // namespace duskmire::shell::win
