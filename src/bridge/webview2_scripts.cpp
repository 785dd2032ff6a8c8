#include "bridge/webview2_scripts.hpp"

#include "bridge/transport_script.hpp"

namespace duskmire::bridge::webview2 {

std::string transport_script(std::string_view secret) {
  return bridge::transport_script(secret, kChannel, kPageOrigin);
}

std::string delivery_script(std::string_view batch) {
  return bridge::delivery_script(batch, origin_check(kPageOrigin));
}

std::optional<std::string_view> own_origin_path(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return std::nullopt;
  std::string_view rest = uri.substr(kPageOrigin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

}  // namespace duskmire::bridge::webview2
