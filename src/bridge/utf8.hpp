#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace duskmire::bridge {

// Copies `text`, replacing every byte that is not part of a well-formed UTF-8 sequence with
// U+FFFD: one replacement per byte, so "\xE9" becomes one U+FFFD and a lone lead byte followed by
// ASCII keeps the ASCII. Overlong forms, surrogates and values above U+10FFFF are not well formed.
std::string repair_utf8(std::string_view text);

// `value` as JSON text for the page, every string in it (keys included) repaired as above.
std::string to_page_json(const nlohmann::json& value);

}  // namespace duskmire::bridge
