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

TEST(CallMessage, FieldsReadAsADocumentWouldHoldThem) {
  const std::string with_secret = R"("secret":"0123456789abcdef0123456789abcdef")";
  struct Row {
    const char* name;
    std::string text;
    bool taken;
    const char* method = "M";
  };
  const Row rows[] = {
      {"the later of a repeated field counts", "{" + with_secret + R"(,"id":1,"object":"App","method":"X","method":"M","args":[]})", true},
      {"a wrong later field spoils an earlier right one",
       "{" + with_secret + R"(,"id":1,"object":"App","method":"M","method":{"x":1},"args":[]})", false},
      {"a right later field mends an earlier wrong one",
       "{" + with_secret + R"(,"id":"1","id":1,"object":"App","method":"M","args":{},"args":[]})", true},
      {"a wrong later secret spoils the right one", "{" + with_secret + R"(,"secret":5,"id":1,"object":"App","method":"M","args":[]})",
       false},
      {"other members are passed over whatever they hold",
       "{" + with_secret + R"(,"id":1,"extra":{"secret":"x","id":2,"args":[[["deep"]]]},"object":"App","method":"M","args":[]})",
       true},
      {"bytes after the message", "{" + with_secret + R"(,"id":1,"object":"App","method":"M","args":[]} x)", false},
      {"an id that is no whole number", "{" + with_secret + R"(,"id":1.5,"object":"App","method":"M","args":[]})", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto call = read_call_message(row.text, secret);
    ASSERT_EQ(call.has_value(), row.taken);
    if (call) {
      EXPECT_EQ(call->method, row.method);
      EXPECT_EQ(call->id, 1u);
    }
  }
}

TEST(CallMessage, AnArgumentIsKeptAsItsKindAndDeepNestingIsDropped) {
  const auto message = [](const std::string& arguments) {
    return R"({"secret":")" + std::string(secret) + R"(","id":3,"object":"App","method":"M","args":)" + arguments + "}";
  };
  const auto call = read_call_message(message(R"(["a",null,7,-1,true,[1,[2,"x"]],{"k":{"j":"v"}}])"), secret);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments, nlohmann::json::parse(R"(["a",null,7,-1,true,[],{}])"));
  const auto refused = decode_arguments(*call, 7);
  ASSERT_TRUE(std::holds_alternative<Refusal>(refused));
  EXPECT_NE(std::get<Refusal>(refused).reason.find("argument 3 of App.M is a number"), std::string::npos);

  // The message, its list and the argument's own levels, up to the limit and no further.
  const auto nested = [&](std::size_t levels) {
    return message("[" + std::string(levels, '[') + std::string(levels, ']') + "]");
  };
  EXPECT_TRUE(read_call_message(nested(kCallNestingLimit - 2), secret));
  EXPECT_FALSE(read_call_message(nested(kCallNestingLimit - 1), secret));
  // A million levels are dropped as soon as the limit is passed, on any thread's stack.
  EXPECT_FALSE(read_call_message(nested(1'000'000), secret));
}

}  // namespace
