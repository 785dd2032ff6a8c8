// The per-start secret and the transport script that carries the page's calls to the shell. Both
// backends use them; each names only the object its web view offers for posting a text.
#pragma once

#include <string>
#include <string_view>

namespace duskmire::bridge {

// The secret appears in the transport script as a JSON string right after this text.
inline constexpr std::string_view kTransportSecretMarker = "var secret = ";

// A fresh random text for each start. The transport script hands it to our own top document
// only, and the dispatcher drops every message without it.
std::string make_bridge_secret();

// Defines window.__duskmireTransport(message), which stamps `secret` into each message and posts
// it as JSON text through `channel`, a script expression for an object with postMessage(text)
// ("window.webkit.messageHandlers.duskmire", "window.chrome.webview"). The channel is taken when
// the script runs, before any of the page's own code. `only_in_origin`, when given, keeps the
// transport out of every document but the top document of that origin: for web views that run
// the script in every document and frame.
std::string transport_script(std::string_view secret, std::string_view channel,
                             std::string_view only_in_origin = {});

}  // namespace duskmire::bridge
