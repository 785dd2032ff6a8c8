// The bridge in the real web view: tests/e2e/bridge_harness.cpp drives the page side and reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/display.hpp"
#include "e2e/process.hpp"

namespace {

using nlohmann::json;

class BridgeInWebView : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!duskmire::e2e::have_display()) return;
    std::string output;
    log_ = std::filesystem::temp_directory_path() / ("duskmire-bridge-harness-" + std::to_string(getpid()) + ".log");
    FILE* pipe = popen((DUSKMIRE_BRIDGE_HARNESS " 2>'" + log_.string() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // Console messages of the page may come first; the report is the last line.
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
      if (buffer[0] == '{') output = buffer;
    }
    status_ = pclose(pipe);
    report_ = json::parse(output, nullptr, false);
  }

  void SetUp() override {
    if (!duskmire::e2e::have_display()) GTEST_SKIP() << "no X display (run under xvfb-run)";
    ASSERT_EQ(status_, 0) << "the harness did not finish; it said: " << duskmire::e2e::read_text(log_);
    ASSERT_TRUE(report_.contains("page")) << report_.dump(2);
  }

  static const json& page() { return report_["page"]; }

  static void TearDownTestSuite() {
    if (!log_.empty()) std::filesystem::remove(log_);
  }

  static inline std::filesystem::path log_;
  static inline json report_;
  static inline int status_ = -1;
};

TEST_F(BridgeInWebView, CallsResolveWithTheirResults) {
  EXPECT_EQ(page()["bridgeFirstInHead"], true);
  EXPECT_EQ(page()["echo"], json({{"ok", "hello"}}));
  EXPECT_EQ(page()["join"], json({{"ok", "a|b"}}));
  // Only bound methods exist on the page's object.
  EXPECT_EQ(page()["unboundName"], "undefined");
}

TEST_F(BridgeInWebView, UndefinedAndNullArrive_AsEmptyText) {
  EXPECT_EQ(page()["undefinedArgument"], json({{"ok", ""}}));
  EXPECT_EQ(page()["nullArgument"], json({{"ok", ""}}));
}

TEST_F(BridgeInWebView, WrongArgumentsAreRefusedWithoutRunningTheMethod) {
  for (const char* row : {"numberArgument", "objectArgument", "missingArgument", "tooFewArguments",
                          "tooManyArguments"}) {
    SCOPED_TRACE(row);
    ASSERT_TRUE(page()[row].contains("err")) << page()[row].dump();
    EXPECT_FALSE(page()[row]["err"].get<std::string>().empty());
  }
}

TEST_F(BridgeInWebView, CallsRunSideBySideAndFinishInTheirOwnOrder) {
  EXPECT_EQ(page()["concurrent"], json({"quick", "released"}));
}

TEST_F(BridgeInWebView, EveryEventOfACallArrivesInOrderBeforeItsResult) {
  EXPECT_EQ(page()["load"], json({{"result", "done"}, {"count", 5000}, {"inOrder", true}}));
}

TEST_F(BridgeInWebView, AResultIsHandledBeforeAnEventQueuedAfterIt) {
  // Both arrive in one batch; the page must see them as if each came on its own.
  EXPECT_EQ(page()["resultThenEvent"], json({json::array({"a.dat"}), "chained", "Downloading b.dat..."}));
}

TEST_F(BridgeInWebView, LatestSubscriberFirst_AndEventsWithoutSubscriberAreLost) {
  EXPECT_EQ(page()["handlerOrder"], json({"second", "first"}));
  EXPECT_EQ(page()["lateSubscriber"], 0);
}

TEST_F(BridgeInWebView, InvalidUtf8BecomesOneReplacementPerByte) {
  const std::string expected = "A\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD" "B";  // 41 e9 c3a9 ff 42
  EXPECT_EQ(page()["utf8"]["result"], expected);
  EXPECT_EQ(page()["utf8"]["event"], expected);
}

TEST_F(BridgeInWebView, AFaultInAMethodEndsOnlyThatCall) {
  EXPECT_TRUE(page()["faultyMethod"].contains("err"));
  EXPECT_EQ(page()["afterFault"], json({{"ok", "still here"}}));
}

TEST_F(BridgeInWebView, ForeignFramesAndPagesCannotReachTheBoundObject) {
  EXPECT_EQ(page()["pokesAfterFrame"], 0);
  // The channel is visible to foreign pages (WebKit exposes it to every frame), so the guard
  // that matters is the secret: nothing they post may run.
  ASSERT_TRUE(report_.contains("foreign")) << report_.dump(2);
  EXPECT_EQ(report_["pokes"], 0);
  EXPECT_EQ(report_["foreign"]["leaked"], 0) << "results or events reached a foreign page";
}

}  // namespace
