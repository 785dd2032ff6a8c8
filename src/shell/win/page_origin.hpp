// The launcher page's origin in WebView2, and the texts the backend and the test runtime agree on.
// The host ends in .invalid, which never resolves (RFC 2606): every request for it is answered
// by the backend from the carried files, and none can reach the network.
#pragma once

#include <optional>
#include <string_view>

namespace duskmire::shell::win {

inline constexpr std::string_view kPageOrigin = "https://duskmire.invalid";
inline constexpr std::wstring_view kPageAddress = L"https://duskmire.invalid/";
inline constexpr std::wstring_view kPageRequestFilter = L"https://duskmire.invalid/*";

// Results and events go out as kDeliveryScriptPrefix + <batch, a JSON array> + ")". The guard runs
// in whatever document the view holds when the script arrives, so a batch reaches only ours.
inline constexpr std::string_view kDeliveryScriptPrefix =
    "if(location.origin===\"https://duskmire.invalid\"&&window.__duskmireDeliver)window.__duskmireDeliver(";

// The path of an address of our origin ("https://duskmire.invalid/x?y" gives "/x"), or nothing for
// any other address, also one that only begins like ours ("https://duskmire.invalid.example/").
inline std::optional<std::string_view> own_origin_path(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

}  // namespace duskmire::shell::win
