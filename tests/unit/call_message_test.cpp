#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bridge/call_message.hpp"

namespace {

using namespace duskmire::bridge;

constexpr std::string_view secret = "0123456789abcdef0123456789abcdef";

TEST(CallMessage, MessagesWithoutTheSecretAreDropped) {
  const char* rows[] = {
      R"({"id":1,"object":"App","method":"FetchNews","args":[]})",
      R"({"secret":"","id":1,"object":"App","method":"FetchNews","args":[]})",
      R"({"secret":"0123456789abcdef0123456789abcdee","id":1,"object":"App","method":"FetchNews","args":[]})",
      R"({"secret":1,"id":1,"object":"App","method":"FetchNews","args":[]})",
  };
  for (const char* row : rows) {
    EXPECT_FALSE(read_call_message(row, secret)) << row;
  }
}

TEST(CallMessage, MalformedMessagesAreDropped) {
  const std::string with_secret = R"("secret":"0123456789abcdef0123456789abcdef")";
  const std::string rows[] = {
      "",
      "not json",
      "[]",
      "{" + with_secret + R"(,"object":"App","method":"FetchNews","args":[]})",
      "{" + with_secret + R"(,"id":-1,"object":"App","method":"FetchNews","args":[]})",
      "{" + with_secret + R"(,"id":1,"object":"App","method":"FetchNews","args":"x"})",
      "{" + with_secret + R"(,"id":1,"object":"App","method":7,"args":[]})",
  };
  for (const auto& row : rows) {
    EXPECT_FALSE(read_call_message(row, secret)) << row;
  }
  EXPECT_FALSE(read_call_message(R"({"secret":"","id":1,"object":"A","method":"m","args":[]})", ""))
      << "an empty secret never matches";
}

TEST(CallMessage, ArgumentsBecomeTextsOrTheCallIsRefused) {
  struct Row {
    const char* name;
    const char* arguments;
    std::size_t parameters;
    std::vector<std::string> texts;  // empty with `refused`
    bool refused;
  };
  const Row rows[] = {
      {"strings", R"(["a","b"])", 2, {"a", "b"}, false},
      {"null is the empty text", "[null]", 1, {""}, false},
      {"no parameters", "[]", 0, {}, false},
      {"number", "[5]", 1, {}, true},
      {"truth value", "[true]", 1, {}, true},
      {"array", "[[]]", 1, {}, true},
      {"object", "[{}]", 1, {}, true},
      {"one too many", R"(["x"])", 0, {}, true},
      {"one too few", R"(["x"])", 2, {}, true},
  };
  for (const auto& row : rows) {
    const std::string text = R"({"secret":")" + std::string(secret) +
                             R"(","id":9,"object":"App","method":"M","args":)" + row.arguments + "}";
    const auto call = read_call_message(text, secret);
    ASSERT_TRUE(call) << row.name;
    EXPECT_EQ(call->id, 9u);
    const auto decoded = decode_arguments(*call, row.parameters);
    if (row.refused) {
      ASSERT_TRUE(std::holds_alternative<Refusal>(decoded)) << row.name;
      EXPECT_NE(std::get<Refusal>(decoded).reason.find("App.M"), std::string::npos) << row.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(decoded)) << row.name;
      EXPECT_EQ(std::get<std::vector<std::string>>(decoded), row.texts) << row.name;
    }
  }
}

}  // namespace
