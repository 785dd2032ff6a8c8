// The per-start secret, the transport script that carries the page's calls to the shell, and the
// delivery script that carries results and events back. Both backends use them; each names only
// the object its web view offers for posting a text and how a document of its own is told apart.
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

// The script that hands `batch` (a JSON array of results and events) to the page's bridge:
// window.__duskmireDeliver(batch), run only where `document_check`, a script expression, holds.
// The web view runs it in whatever document it holds when the script arrives, which may already be
// a page it navigated to; the check reads location, which no page can forge.
std::string delivery_script(std::string_view batch, std::string_view document_check);

// The check for a document of `origin`: location.origin===<origin as a JSON string>.
std::string origin_check(std::string_view origin);

}  // namespace duskmire::bridge
