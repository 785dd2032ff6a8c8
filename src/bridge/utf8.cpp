/*
 * Turns JSON values into text for the page: a copy is walked recursively, and each string is
 * rebuilt from the sequences that pass the well-formedness check. Repair has to come before
 * dump(), which throws on ill-formed UTF-8.
 */
#include "bridge/utf8.hpp"

#include <cstdint>

namespace duskmire::bridge {
namespace {

// Length of the well-formed sequence starting at text[at], or 0 when there is none
// (the table of well-formed byte sequences in the Unicode standard, chapter 3).
std::size_t sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  if (lead < 0x80) return 1;

  std::size_t length = 0;
  std::uint8_t second_low = 0x80;
  std::uint8_t second_high = 0xBF;
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end of a cut-off sequence.
  if (at + length > text.size()) return 0;
  if (byte(at + 1) < second_low || byte(at + 1) > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

void repair_strings(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    text = repair_utf8(text);
  } else if (value.is_array()) {
    for (auto& element : value) repair_strings(element);
  } else if (value.is_object()) {
    // Keys can't be changed in place, so the object is rebuilt. Keys that become equal collapse
    // into one, the last visited winning: "\xE8" and "\xE9" both turn into U+FFFD.
    nlohmann::json repaired = nlohmann::json::object();
    for (auto& [key, element] : value.items()) {
      repair_strings(element);
      repaired[repair_utf8(key)] = std::move(element);
    }
    value = std::move(repaired);
  }
}

}  // namespace

std::string repair_utf8(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t length = sequence_length(text, at);
    if (length == 0) {
      out += replacement;
      // Steps one byte, so what follows is tested afresh: E2 82 41 gives two replacements, then
      // "A".
      at += 1;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}

std::string to_page_json(const nlohmann::json& value) {
  nlohmann::json copy = value;
  repair_strings(copy);
  return copy.dump();
}

}  // namespace duskmire::bridge
