// What the page's bridge script sends for one call, and how its arguments become texts.
#pragma once

#include <cstddef>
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
  // Always an array, one element per argument: a string, null, a number or a truth value as sent;
  // an array or an object as an empty one of its kind, for only its kind can be told of it.
  nlohmann::json arguments;
};

// How deeply a message's values may nest: the message, its argument list, an argument's own
// values. The page sends texts, so two levels would do.
inline constexpr std::size_t kCallNestingLimit = 32;

// Reads one message: {"secret": s, "id": n, "object": o, "method": m, "args": [...]}.
// Anything else, and any message whose secret is not `secret`, gives nothing: such messages come
// from a frame that was never given the secret and are dropped without an answer. So is a message
// nested deeper than kCallNestingLimit. What the reading keeps grows with the texts it keeps,
// never with what an argument holds inside.
std::optional<CallMessage> read_call_message(std::string_view text, std::string_view secret);

struct Refusal {
  std::string reason;
};

// The arguments as texts: a JSON string gives its text, null gives the empty text. A wrong count
// or any other JSON value refuses the call, with a reason the page can read.
std::variant<std::vector<std::string>, Refusal> decode_arguments(
    const CallMessage& call, std::size_t parameter_count);

}  // namespace duskmire::bridge
