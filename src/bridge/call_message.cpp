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

// Reads the message's events into the fields a call has, without building the document: a
// document tree costs many times its text, and an argument nested thousands of levels deep
// would be copied and destroyed by recursion.
class CallReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The message was one object with each field, of its type, where the last of a repeated field
  // counts (as a document's would).
  [[nodiscard]] std::optional<CallMessage> message(std::string_view secret) {
    if (!object_seen_ || !secret_ || !secret_ok_ || !id_ || !object_ || !method_ || !arguments_) return std::nullopt;
    if (secret.empty() || !same_secret(*secret_, secret)) return std::nullopt;
    return CallMessage{*id_, std::move(*object_), std::move(*method_), std::move(*arguments_)};
  }

  bool null() override { return value(nullptr); }
  bool boolean(bool flag) override { return value(flag); }
  bool number_integer(number_integer_t number) override { return value(number, Kind::integer); }
  bool number_unsigned(number_unsigned_t number) override { return value(number, Kind::unsigned_number); }
  bool number_float(number_float_t number, const string_t&) override { return value(number); }
  bool binary(binary_t&) override { return value(nullptr, Kind::other); }
  bool string(string_t& text) override {
    if (depth_ == 1) {
      switch (field_) {
        case Field::secret: secret_ = std::move(text); secret_ok_ = true; return true;
        case Field::object: object_ = std::move(text); return true;
        case Field::method: method_ = std::move(text); return true;
        default: break;
      }
    }
    return value(std::move(text));
  }

  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ == 1) {
      field_ = name == "secret" ? Field::secret : name == "id" ? Field::id : name == "object" ? Field::object
             : name == "method" ? Field::method : name == "args" ? Field::args : Field::other;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Field { none, secret, id, object, method, args, other };
  enum class Kind { integer, unsigned_number, other };

  // A scalar: a field of the message, an argument, or a value inside an argument.
  bool value(nlohmann::json scalar, Kind kind = Kind::other) {
    if (depth_ == 1) {
      field_value(kind == Kind::unsigned_number ? std::optional(scalar.get<std::uint64_t>()) : std::nullopt);
    } else if (depth_ == 2 && in_arguments_) {
      arguments_->push_back(std::move(scalar));
    }
    return true;  // outside the message object, or inside an argument: nothing is kept
  }

  // A field's value other than the text the string handler takes: wrong for every field but "id"
  // (when `id` is a whole number) and "args" (when it opens an array). A field of the wrong type
  // spoils the message, unless a later one of the name stands right.
  void field_value(std::optional<std::uint64_t> id) {
    switch (field_) {
      case Field::secret: secret_ok_ = false; break;
      case Field::id: id_ = id; break;
      case Field::object: object_.reset(); break;
      case Field::method: method_.reset(); break;
      case Field::args: arguments_.reset(); break;
      default: break;
    }
  }

  bool open(nlohmann::json container) {
    if (depth_ == kCallNestingLimit) return false;
    if (depth_ == 0) {
      object_seen_ = container.is_object();
    } else if (depth_ == 1) {
      in_arguments_ = field_ == Field::args && container.is_array();
      if (in_arguments_) {
        arguments_ = nlohmann::json::array();
      } else {
        field_value(std::nullopt);
      }
    } else if (depth_ == 2 && in_arguments_) {
      arguments_->push_back(std::move(container));  // its kind is all that is kept of it
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (depth_ == 2) in_arguments_ = false;
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  bool object_seen_ = false;
  Field field_ = Field::none;
  bool in_arguments_ = false;
  std::optional<std::string> secret_;
  bool secret_ok_ = false;
  std::optional<std::uint64_t> id_;
  std::optional<std::string> object_;
  std::optional<std::string> method_;
  std::optional<nlohmann::json> arguments_;
};

}  // namespace

std::optional<CallMessage> read_call_message(std::string_view text, std::string_view secret) {
  CallReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                 /*strict=*/true)) {
    return std::nullopt;
  }
  return reader.message(secret);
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
