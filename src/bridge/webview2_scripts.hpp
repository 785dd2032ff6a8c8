// What the WebView2 backend hands its runtime as text, and the one rule it reads the runtime's
// answers by: the page's origin, the transport script it adds to every new document, and the
// script that carries each batch of results and events into the page. Portable, so that these very
// texts also run in a browser on any system (the Windows road's script test) as duskmire.exe sends
// them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duskmire::bridge::webview2 {

// The page's own origin. Its host ends in .invalid, which never resolves (RFC 2606): every request
// for it is answered by the backend from the carried files, and none can reach the network.
inline constexpr std::string_view kPageOrigin = "https://duskmire.invalid";

// The object WebView2 gives every document for posting to the host.
inline constexpr std::string_view kChannel = "window.chrome.webview";

// The transport for this start's `secret`. The runtime runs it at the start of every document and
// frame of the view, so it defines the transport only in a top document of our origin.
std::string transport_script(std::string_view secret);

// The script that hands `batch` (a JSON array) to the page. It runs in whatever document the view
// holds when it arrives, so a guard on that document's origin lets a batch reach only ours.
std::string delivery_script(std::string_view batch);

// The path of an address of our origin ("https://duskmire.invalid/x?y" gives "/x"), or nothing for
// any other address, also one that only begins like ours ("https://duskmire.invalid.example/").
std::optional<std::string_view> own_origin_path(std::string_view uri);

}  // namespace duskmire::bridge::webview2
