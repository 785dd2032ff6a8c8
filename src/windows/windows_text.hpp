// Text at the Windows boundary: UTF-16 for the system's calls, UTF-8 everywhere else, and system
// errors in words.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace duskmire::windows {

// UTF-8 as UTF-16, and back. Nothing fails: a unit that is not valid UTF-16 (a lone surrogate in a
// file name) becomes U+FFFD, as do bytes that are not valid UTF-8.
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// The system's own words for an HRESULT, without the trailing line break, and the number in
// hexadecimal: "Access is denied (0x80070005)"; the number alone when the system has no words.
std::string error_text(HRESULT result);
std::string last_error_text();  // GetLastError() as above

// A Win32 error code in the system's words with the code in decimal: "The system cannot find the
// file specified (2)".
std::string system_error_text(DWORD code);

}  // namespace duskmire::windows
