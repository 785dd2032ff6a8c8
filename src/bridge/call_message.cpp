#include "bridge/call_message.hpp"

namespace duskmire::bridge {
namespace {

// Compares without stopping at the first difference, so timing tells nothing about the secret.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

std::string json_type_name(const nlohmann::json& value) {
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a truth value";
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  return value.type_name();
}

}  // namespace

std::optional<CallMessage> read_call_message(std::string_view text, std::string_view secret) {
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;

  const auto field = [&](const char* name) -> const nlohmann::json* {
    const auto it = message.find(name);
    return it == message.end() ? nullptr : &*it;
  };
  const auto* given_secret = field("secret");
  if (secret.empty() || given_secret == nullptr || !given_secret->is_string() ||
      !same_secret(given_secret->get_ref<const std::string&>(), secret)) {
    return std::nullopt;
  }
  const auto* id = field("id");
  const auto* object = field("object");
  const auto* method = field("method");
  const auto* arguments = field("args");
  if (id == nullptr || !id->is_number_unsigned() || object == nullptr || !object->is_string() ||
      method == nullptr || !method->is_string() || arguments == nullptr || !arguments->is_array()) {
    return std::nullopt;
  }
  return CallMessage{id->get<std::uint64_t>(), object->get<std::string>(),
                     method->get<std::string>(), *arguments};
}

std::variant<std::vector<std::string>, Refusal> decode_arguments(
    const CallMessage& call, std::size_t parameter_count) {
  const std::string name = call.object + "." + call.method;
  if (call.arguments.size() != parameter_count) {
    return Refusal{name + " takes " + std::to_string(parameter_count) + " argument(s), got " +
                   std::to_string(call.arguments.size())};
  }
  std::vector<std::string> texts;
  texts.reserve(parameter_count);
  for (std::size_t i = 0; i < call.arguments.size(); ++i) {
    const auto& argument = call.arguments[i];
    if (argument.is_string()) {
      texts.push_back(argument.get<std::string>());
    } else if (argument.is_null()) {
      texts.emplace_back();
    } else {
      return Refusal{"argument " + std::to_string(i + 1) + " of " + name + " is " +
                     json_type_name(argument) + ", not a text"};
    }
  }
  return texts;
}

}  // namespace duskmire::bridge
