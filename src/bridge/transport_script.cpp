#include "bridge/transport_script.hpp"

#include <random>

#include <nlohmann/json.hpp>

namespace duskmire::bridge {

std::string make_bridge_secret() {
  std::random_device entropy;
  std::string secret;
  constexpr char digits[] = "0123456789abcdef";
  // Keeps the low 4 bits of each draw: 0x2B gives index 11, 'b'.
  for (int i = 0; i < 32; ++i) secret += digits[entropy() & 0xF];
  return secret;
}

std::string transport_script(std::string_view secret, std::string_view channel,
                             std::string_view only_in_origin) {
  // Texts enter the script as JSON strings, escaped by the JSON library; `channel` is ours.
  std::string script = "(function () { ";
  if (!only_in_origin.empty()) {
    script += "if (window !== window.top || location.origin !== " +
              nlohmann::json(std::string(only_in_origin)).dump() + ") return; ";
  }
  script += std::string(kTransportSecretMarker) + nlohmann::json(std::string(secret)).dump() + "; ";
  script += "var channel = " + std::string(channel) + "; ";
  // Configurable, so that running the script again in the same window replaces the function
  // instead of throwing.
  script +=
      "Object.defineProperty(window, '__duskmireTransport', {configurable: true, value: "
      "function (message) { message.secret = secret; channel.postMessage(JSON.stringify(message)); }"
      "}); })();";
  return script;
}

std::string delivery_script(std::string_view batch, std::string_view document_check) {
  std::string script;
  script.reserve(batch.size() + document_check.size() + 64);
  script += "if(";
  script += document_check;
  script += "&&window.__duskmireDeliver)window.__duskmireDeliver(";
  script += batch;
  script += ")";
  return script;
}

std::string origin_check(std::string_view origin) {
  return "location.origin===" + nlohmann::json(std::string(origin)).dump();
}

}  // namespace duskmire::bridge
