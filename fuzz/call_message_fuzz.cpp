// Call messages come from the page's script, and a foreign frame could send anything. Reading
// and decoding must never crash; a call that goes through hands the method exactly its count of
// texts, each from a JSON string or null; every other call is refused with a reason.
//
// Input: one byte for the method's parameter count (0 to 3), then the message text.
#include <variant>

#include "bridge/call_message.hpp"
#include "invariant.hpp"

namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace duskmire::bridge;
  if (size == 0) return 0;
  const std::size_t parameter_count = data[0] % 4;
  const std::string_view text = duskmire::fuzz::as_text(data + 1, size - 1);

  FUZZ_EXPECT(!read_call_message(text, ""));  // without a secret nothing is ever taken
  const auto call = read_call_message(text, kSecret);
  if (!call) return 0;
  FUZZ_EXPECT(call->arguments.is_array());
  // The secret is checked whole: the same message never passes under another secret.
  FUZZ_EXPECT(!read_call_message(text, "0123456789abcdef0123456789abcdeF"));
  FUZZ_EXPECT(!read_call_message(text, kSecret.substr(1)));

  const auto decoded = decode_arguments(*call, parameter_count);
  if (const auto* refusal = std::get_if<Refusal>(&decoded)) {
    FUZZ_EXPECT(!refusal->reason.empty());
    bool decodable = call->arguments.size() == parameter_count;
    for (const auto& argument : call->arguments) decodable &= argument.is_string() || argument.is_null();
    FUZZ_EXPECT(!decodable);
    return 0;
  }
  const auto& texts = std::get<std::vector<std::string>>(decoded);
  FUZZ_EXPECT(texts.size() == parameter_count);
  FUZZ_EXPECT(call->arguments.size() == parameter_count);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto& argument = call->arguments[i];
    FUZZ_EXPECT(argument.is_null() ? texts[i].empty() : argument.is_string() && argument == texts[i]);
  }
  return 0;
}
