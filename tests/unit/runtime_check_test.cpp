// The runtime check before the window opens: every branch against a scripted platform, the
// version reading it rests on, and the Linux platform against the WebKitGTK this process loads.
#include "shell/runtime_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/gtk_runtime_platform.hpp"

namespace duskmire::shell {

// Readable failures: which box, with which text.
void PrintTo(const MessagePrompt& prompt, std::ostream* out) {
  *out << "{\"" << prompt.title << "\", \"" << prompt.text << "\", "
       << (prompt.buttons == MessageButtons::ok ? "OK" : "OK/Cancel") << ", "
       << (prompt.icon == MessageIcon::error ? "error icon" : "no icon") << "}";
}
// Both printers stand outside the unnamed namespace because GoogleTest finds PrintTo by looking in
// the namespace of the printed type. With this one a failed comparison shows text such as
// 94.0.992.31.
void PrintTo(const RuntimeVersion& version, std::ostream* out) {
  *out << runtime_version_text(version);
}

namespace {

// The user's texts, spelled out here rather than taken from the code so that a changed word fails.
constexpr const char* kMissingText =
    "The WebView2 runtime is required. Press Ok to download and install. Note: The installer will "
    "download silently so please wait.";
constexpr const char* kOutdatedText =
    "The WebView2 runtime needs updating. Press Ok to download and install. Note: The installer "
    "will download silently so please wait.";

// The question box offers Cancel, and declining ends the check with an error. The title is the
// same for each backend the tests use.
MessagePrompt ask(const char* text) {
  return {.title = "Missing Requirements", .text = text, .buttons = MessageButtons::ok_cancel,
          .icon = MessageIcon::none};
}
// A failed step shows its error text in this box and also returns it, so such a row names the text
// twice.
MessagePrompt error_box(const std::string& text) {
  return {.title = "Error", .text = text, .buttons = MessageButtons::ok,
          .icon = MessageIcon::error};
}
// Expected when the installer ran but ended with 1. Unlike the other error boxes, it goes with a
// check that passes.
const MessagePrompt kInstallFailedBox =
    error_box("The runtime failed to install correctly. Please try again.");

// The point at which a script fails. No step carries none, so with it all four succeed; remove is
// the step recorded as "delete", a word C++ reserves.
enum class Step { none, create, fetch, run, remove };

// The defaults play a machine with no runtime, a user who presses OK and an installer that ends
// with 0, so a row names just what differs from that.
struct Script {
  // Holds three outcomes: an error means the lookup itself failed, an empty optional that no
  // runtime is installed, and a string the version found, readable or not.
  RuntimeResult<std::optional<std::string>> installed = std::optional<std::string>();
  MessageChoice choice = MessageChoice::ok;
  Step failing_step = Step::none;
  int exit_status = 0;
};

// Plays a script and records what the check asked of it, in order.
class ScriptedPlatform final : public RuntimePlatform {
 public:
  explicit ScriptedPlatform(Script script) : script_(std::move(script)) {}

  RuntimeResult<std::optional<std::string>> installed_version() override {
    return script_.installed;
  }
  MessageChoice show_message(const MessagePrompt& prompt) override {
    prompts.push_back(prompt);
    return script_.choice;
  }
  RuntimeResult<void> create_installer_file() override {
    return step(Step::create, "create", "cannot create the installer file");
  }
  RuntimeResult<void> fetch_installer() override {
    return step(Step::fetch, "fetch", "the download of the installer failed");
  }
  // Cannot go through step(), because success here carries the exit status. It keeps the same
  // order, recording first, so an installer that fails to start still leaves "run" in the list.
  RuntimeResult<int> run_installer() override {
    steps.emplace_back("run");
    if (script_.failing_step == Step::run) return RuntimeError{"cannot start the installer"};
    return script_.exit_status;
  }
  RuntimeResult<void> delete_installer() override {
    return step(Step::remove, "delete", "cannot delete the installer file");
  }

  std::vector<MessagePrompt> prompts;
  std::vector<std::string> steps;

 private:
  // Records the call before deciding its outcome, so the failing step is the last entry when the
  // check stops there: a script failing at fetch leaves create and fetch, but neither run nor
  // delete.
  RuntimeResult<void> step(Step which, const char* name, const char* error) {
    steps.emplace_back(name);
    if (script_.failing_step == which) return RuntimeError{error};
    return {};
  }

  Script script_;
};

std::optional<std::string> runtime(const char* version) { return std::string(version); }

const std::vector<std::string> kAllSteps = {"create", "fetch", "run", "delete"};

// Members left out of a row mean no boxes, no steps and a check that passes. Designated
// initializers have to follow the order of declaration, so a member's place here fixes its place
// in the rows.
struct CheckRow {
  const char* name;
  Script script;
  std::vector<MessagePrompt> prompts;
  std::vector<std::string> steps;
  std::optional<std::string> error;  // none: the check passes
  RuntimeRequirement requirement = kWebView2Requirement;
};

TEST(RuntimeCheck, EveryBranch) {
  const std::vector<CheckRow> rows = {
      {.name = "no runtime, Cancel",
       .script = {.choice = MessageChoice::cancel},
       .prompts = {ask(kMissingText)},
       .error = "WebView2 runtime not installed"},
      {.name = "exactly the minimum", .script = {.installed = runtime("94.0.992.31")}},
      {.name = "newer patch", .script = {.installed = runtime("94.0.992.32")}},
      {.name = "newer major", .script = {.installed = runtime("120.0.2210.91")}},
      {.name = "newer build that sorts before the minimum as text",
       .script = {.installed = runtime("94.0.1000.0")}},
      {.name = "older patch, Cancel",
       .script = {.installed = runtime("94.0.992.30"), .choice = MessageChoice::cancel},
       .prompts = {ask(kOutdatedText)},
       .error = "WebView2 runtime not installed"},
      {.name = "older patch that sorts after the minimum as text, Cancel",
       .script = {.installed = runtime("94.0.992.4"), .choice = MessageChoice::cancel},
       .prompts = {ask(kOutdatedText)},
       .error = "WebView2 runtime not installed"},
      {.name = "older, OK, installer ends with 0",
       .script = {.installed = runtime("93.9.9999.9999")},
       .prompts = {ask(kOutdatedText)},
       .steps = kAllSteps},
      {.name = "no runtime, OK, installer ends with 0",
       .prompts = {ask(kMissingText)},
       .steps = kAllSteps},
      {.name = "unreadable version",
       .script = {.installed = runtime("94.0.992")},
       .error = "cannot read the installed runtime's version \"94.0.992\""},
      {.name = "empty version",
       .script = {.installed = runtime("")},
       .error = "cannot read the installed runtime's version \"\""},
      {.name = "lookup fails",
       .script = {.installed = RuntimeError{"cannot open the runtime's registry key"}},
       .error = "cannot open the runtime's registry key"},
      {.name = "installer file cannot be created",
       .script = {.failing_step = Step::create},
       .prompts = {ask(kMissingText), error_box("cannot create the installer file")},
       .steps = {"create"},
       .error = "cannot create the installer file"},
      {.name = "download fails",
       .script = {.failing_step = Step::fetch},
       .prompts = {ask(kMissingText), error_box("the download of the installer failed")},
       .steps = {"create", "fetch"},
       .error = "the download of the installer failed"},
      {.name = "installer cannot be started",
       .script = {.failing_step = Step::run},
       .prompts = {ask(kMissingText), error_box("cannot start the installer")},
       .steps = {"create", "fetch", "run"},
       .error = "cannot start the installer"},
      {.name = "installer file cannot be deleted",
       .script = {.failing_step = Step::remove},
       .prompts = {ask(kMissingText), error_box("cannot delete the installer file")},
       .steps = kAllSteps,
       .error = "cannot delete the installer file"},
      {.name = "installer ends with 1: told, start-up goes on",
       .script = {.exit_status = 1},
       .prompts = {ask(kMissingText), kInstallFailedBox},
       .steps = kAllSteps},
      {.name = "installer ends with 1 and its file cannot be deleted",
       .script = {.failing_step = Step::remove, .exit_status = 1},
       .prompts = {ask(kMissingText), error_box("cannot delete the installer file")},
       .steps = kAllSteps,
       .error = "cannot delete the installer file"},
      {.name = "another backend's minimum and texts",
       .script = {.installed = runtime("2.38.6.0"), .choice = MessageChoice::cancel},
       .prompts = {ask("outdated, says the other backend")},
       .error = "declined, says the other backend",
       .requirement = {.minimum_version = "2.40.0.0",
                       .missing_text = "missing, says the other backend",
                       .outdated_text = "outdated, says the other backend",
                       .declined_error = "declined, says the other backend"}},
      {.name = "another backend's minimum, met",
       .script = {.installed = runtime("2.40.0.0")},
       .requirement = {.minimum_version = "2.40.0.0"}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPlatform platform(row.script);
    const auto checked = check_runtime(platform, row.requirement);
    EXPECT_EQ(platform.prompts, row.prompts);
    EXPECT_EQ(platform.steps, row.steps);
    if (row.error) {
      // Guards the read of the error below. ASSERT leaves the test function, so later rows do not
      // run after it fails.
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().text, *row.error);
    } else {
      // The text after << is evaluated only when the expectation fails, so error() is not called
      // on a result that holds none.
      EXPECT_TRUE(checked.ok()) << checked.error().text;
    }
  }
}

// The installed version is a readable one, so the refusal has to come from the two-number minimum,
// and it has to come before the user is shown a box.
TEST(RuntimeCheck, RefusesAMinimumThatIsNotAVersion) {
  ScriptedPlatform platform(Script{.installed = runtime("94.0.992.31")});
  const auto checked = check_runtime(platform, {.minimum_version = "94.0"});
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(platform.prompts.empty());
}

TEST(RuntimeVersion, Reading) {
  struct Row {
    const char* text;
    std::optional<RuntimeVersion> version;
  };
  // A version is exactly four decimal numbers parted by dots, with no sign, blank or suffix.
  // Leading zeros are dropped, so 094 reads as 94. Each number has to fit 32 bits: 4294967295 is
  // read, while 4294967296 is refused and does not wrap to 0.
  const std::vector<Row> rows = {
      {"94.0.992.31", RuntimeVersion{{94, 0, 992, 31}}},
      {"0.0.0.0", RuntimeVersion{{0, 0, 0, 0}}},
      {"094.00.0992.031", RuntimeVersion{{94, 0, 992, 31}}},
      {"4294967295.1.2.3", RuntimeVersion{{4294967295u, 1, 2, 3}}},
      {"", std::nullopt},
      {"94", std::nullopt},
      {"94.0.992", std::nullopt},
      {"94.0.992.31.1", std::nullopt},
      {"94.0.992.", std::nullopt},
      {".94.0.992", std::nullopt},
      {"94..992.31", std::nullopt},
      {"94.0.x.31", std::nullopt},
      {"94.0.992.31a", std::nullopt},
      {"94.0.992.31 beta", std::nullopt},
      {" 94.0.992.31", std::nullopt},
      {"94.0.992.31\n", std::nullopt},
      {"+94.0.992.31", std::nullopt},
      {"-1.0.992.31", std::nullopt},
      {"94.0.-992.31", std::nullopt},
      {"4294967296.0.0.0", std::nullopt},
      {"94,0,992,31", std::nullopt},
  };
  for (const auto& row : rows) {
    // The quotes make a leading blank or a trailing newline visible in the trace.
    SCOPED_TRACE(std::string("\"") + row.text + "\"");
    EXPECT_EQ(parse_runtime_version(row.text), row.version);
  }
}

TEST(RuntimeVersion, ComparesNumberByNumber) {
  struct Row {
    const char* older;
    const char* newer;
  };
  const std::vector<Row> rows = {
      {"94.0.992.31", "94.0.992.32"}, {"94.0.992.31", "94.0.1000.0"},
      {"94.0.992.4", "94.0.992.31"},  {"94.9.9999.9999", "95.0.0.0"},
      {"9.0.0.0", "10.0.0.0"},        {"94.0.992.31", "94.1.0.0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.older) + " < " + row.newer);
    // Compares optionals, and an empty one counts as less than any value, so both texts in a row
    // have to be readable for their numbers to be compared.
    EXPECT_LT(parse_runtime_version(row.older), parse_runtime_version(row.newer));
  }
  EXPECT_EQ(runtime_version_text(*parse_runtime_version("094.0.992.031")), "94.0.992.31");
}

// The Linux platform with the real WebKitGTK, its boxes recorded instead of shown (no display).
class RecordingWebKitPlatform final : public gtk::WebKitRuntimePlatform {
 public:
  explicit RecordingWebKitPlatform(std::optional<std::string> pretend_version = std::nullopt)
      : pretend_version_(std::move(pretend_version)) {}

  RuntimeResult<std::optional<std::string>> installed_version() override {
    if (pretend_version_) return pretend_version_;
    return WebKitRuntimePlatform::installed_version();
  }
  // OK to the question sends an outdated version on into the base class's installer steps, which
  // are not replaced here.
  MessageChoice show_message(const MessagePrompt& prompt) override {
    prompts.push_back(prompt);
    return MessageChoice::ok;
  }

  std::vector<MessagePrompt> prompts;

 private:
  std::optional<std::string> pretend_version_;
};

// WebKitGTK releases carry three numbers, so the fourth that the common form needs is 0. Each
// ASSERT guards the next read: first the result, then the optional, then the parsed version.
TEST(WebKitRuntimePlatform, ReportsTheLoadedLibraryAsFourNumbers) {
  RecordingWebKitPlatform platform;
  const auto installed = platform.installed_version();
  ASSERT_TRUE(installed.ok()) << installed.error().text;
  ASSERT_TRUE(installed.value().has_value());
  const auto version = parse_runtime_version(*installed.value());
  ASSERT_TRUE(version.has_value()) << *installed.value();
  EXPECT_EQ(version->numbers[0], 2u);
  EXPECT_EQ(version->numbers[3], 0u);
}

TEST(WebKitRuntimePlatform, TheLibraryWeRunWithPassesWithoutABox) {
  RecordingWebKitPlatform platform;
  const auto checked = check_runtime(platform, gtk::kWebKitGtkRequirement);
  EXPECT_TRUE(checked.ok()) << checked.error().text;
  EXPECT_TRUE(platform.prompts.empty());
}

TEST(WebKitRuntimePlatform, AnOlderLibraryPointsToThePackage) {
  RecordingWebKitPlatform platform("2.38.6.0");
  const auto checked = check_runtime(platform, gtk::kWebKitGtkRequirement);
  ASSERT_FALSE(checked.ok());
  EXPECT_NE(checked.error().text.find("libwebkit2gtk-4.1-0"), std::string::npos)
      << checked.error().text;
  ASSERT_EQ(platform.prompts.size(), 2u);
  EXPECT_EQ(platform.prompts[0],
            ask("The WebKitGTK runtime needs updating. Press Ok to see how to install it."));
  EXPECT_EQ(platform.prompts[1], error_box(checked.error().text));
}

}  // namespace
}  // namespace duskmire::shell
