/*
 * Checks repair_utf8 alone on a table of good and broken byte strings, then to_page_json, which
 * applies the same repair to the strings inside a JSON value and writes it as text fit for a
 * script.
 */
#include <gtest/gtest.h>

#include <string>

#include "bridge/utf8.hpp"

namespace {

using duskmire::bridge::repair_utf8;
using duskmire::bridge::to_page_json;

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string fffd = "\xEF\xBF\xBD";

TEST(RepairUtf8, OneReplacementPerInvalidByte) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // Each byte of a broken sequence gets its own replacement: E2 82 cut at the end gives two, not
  // one. The literal "\xC3" "A" is split because A is a hex digit and would otherwise join the
  // escape.
  const Row rows[] = {
      {"ascii", "abc", "abc"},
      {"empty", "", ""},
      {"latin-1 e-acute", "caf\xE9", "caf" + fffd},
      {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x81",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x81"},
      {"lead byte cut short keeps what follows", "\xC3" "A", fffd + "A"},
      {"three-byte sequence cut at the end", "\xE2\x82", fffd + fffd},
      {"stray continuation bytes", "\x80\xBF", fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"overlong three-byte", "\xE0\x80\xAF", fffd + fffd + fffd},
      {"surrogate half", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"bytes never used", "\xFE\xFF", fffd + fffd},
      {"NUL is valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(repair_utf8(row.in), row.out) << row.name;
  }
}

TEST(RepairUtf8, PageJsonRepairsEveryStringKeysIncluded) {
  const nlohmann::json value = {{"k\xE9y", {"ok", "\xFF"}}, {"n", 1.5}};
  EXPECT_EQ(to_page_json(value), "{\"k" + fffd + "y\":[\"ok\",\"" + fffd + "\"],\"n\":1.5}");
}

TEST(RepairUtf8, PageJsonEscapesTextThatCouldEndAScript) {
  // Results are pasted into a script as JSON; quotes and control characters must stay inside
  // the string.
  const std::string hostile = "\");alert(1);//\n\u2028";
  const std::string json = to_page_json(nlohmann::json(hostile));
  EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), hostile);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  // Starts after the opening quote and stops before the closing one, the only two that may stand
  // unescaped.
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    if (json[i] == '"') {
      EXPECT_EQ(json[i - 1], '\\') << "unescaped quote at " << i;
    }
  }
}

}  // namespace
