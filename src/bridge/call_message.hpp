// What the page's bridge script sends for one call, and how its arguments become texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace duskmire::bridge {

struct CallMessage {
  std::uint64_t id = 0;
  std::string object;
  std::string method;
  nlohmann::json arguments;  // always an array
};

// Reads one message: {"secret": s, "id": n, "object": o, "method": m, "args": [...]}.
// Anything else, and any message whose secret is not `secret`, gives nothing: such messages come
// from a frame that was never given the secret and are dropped without an answer.
std::optional<CallMessage> read_call_message(std::string_view text, std::string_view secret);

struct Refusal {
  std::string reason;
};

// The arguments as texts: a JSON string gives its text, null gives the empty text. A wrong count
// or any other JSON value refuses the call, with a reason the page can read.
std::variant<std::vector<std::string>, Refusal> decode_arguments(
    const CallMessage& call, std::size_t parameter_count);

}  // namespace duskmire::bridge
