// Texts reach the page as UTF-8 whatever bytes the service holds. Checked against an oracle
// written apart from the repair: it decodes each sequence to its code point and asks whether
// that code point may be written with that many bytes.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/utf8.hpp"
#include "invariant.hpp"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `at`, or nothing.
std::optional<std::size_t> oracle_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length;
  std::uint32_t point;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (at + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (byte(at + i) & 0x3F);
  }
  const std::uint32_t shortest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (point < shortest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
  return length;
}

bool oracle_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto length = oracle_sequence(text, at);
    if (!length) return false;
    at += *length;
  }
  return true;
}

// A byte that starts no well-formed sequence cannot lie inside one either (UTF-8 synchronises
// itself), so walking from the left replaces exactly the bytes outside every valid sequence.
std::string oracle_repair(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (const auto length = oracle_sequence(text, at)) {
      out.append(text.substr(at, *length));
      at += *length;
    } else {
      out.append(kReplacement);
      at += 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace duskmire::bridge;
  const std::string_view text = duskmire::fuzz::as_text(data, size);

  const std::string repaired = repair_utf8(text);
  FUZZ_EXPECT(oracle_valid(repaired));
  FUZZ_EXPECT(repaired == oracle_repair(text));
  if (oracle_valid(text)) FUZZ_EXPECT(repaired == text);
  FUZZ_EXPECT(repair_utf8(repaired) == repaired);

  // The same text as a string and as a key becomes JSON that a strict reader takes and that
  // holds the repaired text.
  const nlohmann::json value = nlohmann::json::array(
      {nlohmann::json(std::string(text)), nlohmann::json::object({{std::string(text), std::string(text)}})});
  const auto page = nlohmann::json::parse(to_page_json(value), nullptr, /*allow_exceptions=*/false);
  FUZZ_EXPECT(!page.is_discarded());
  FUZZ_EXPECT(page.at(0) == repaired);
  FUZZ_EXPECT(page.at(1).size() == 1 && page.at(1).at(repaired) == repaired);
  return 0;
}
