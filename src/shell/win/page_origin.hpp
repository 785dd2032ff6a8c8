// The launcher page's origin as WebView2 is told it, in the wide texts its interfaces take. The
// origin itself, the scripts and the reading of addresses are portable (bridge/webview2_scripts).
#pragma once

#include <string_view>

#include "bridge/webview2_scripts.hpp"

namespace duskmire::shell::win {

using bridge::webview2::kPageOrigin;
using bridge::webview2::own_origin_path;

inline constexpr std::wstring_view kPageAddress = L"https://duskmire.invalid/";
inline constexpr std::wstring_view kPageRequestFilter = L"https://duskmire.invalid/*";

}  // namespace duskmire::shell::win
