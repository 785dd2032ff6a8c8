// The check a shell makes before it opens a window: is the web view's runtime installed and new
// enough, and if not, may we install it. The decisions and the user's texts live here; each backend
// supplies only the native steps (RuntimePlatform), so the same logic serves WebView2 on Windows
// and WebKitGTK on Linux, each with its own minimum version and texts.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace duskmire::shell {

struct RuntimeError {
  std::string text;
};

// A value or the reason there is none. Platform steps report failures through it, never by
// throwing, so that every failure reaches the user as a box or the start-up error.
template <typename T>
class [[nodiscard]] RuntimeResult {
 public:
  RuntimeResult(T value) : state_(std::move(value)) {}
  RuntimeResult(RuntimeError error) : state_(std::move(error)) {}

  [[nodiscard]] bool ok() const { return std::holds_alternative<T>(state_); }
  [[nodiscard]] const T& value() const { return std::get<T>(state_); }
  [[nodiscard]] const RuntimeError& error() const { return std::get<RuntimeError>(state_); }

 private:
  std::variant<T, RuntimeError> state_;
};

template <>
class [[nodiscard]] RuntimeResult<void> {
 public:
  RuntimeResult() = default;
  RuntimeResult(RuntimeError error) : error_(std::move(error)) {}

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  [[nodiscard]] const RuntimeError& error() const { return *error_; }

 private:
  std::optional<RuntimeError> error_;
};

// A runtime version as four numbers: major, minor, build, patch. Compared number by number, so
// 94.0.992.31 is older than 94.0.1000.0 although it sorts after it as text.
struct RuntimeVersion {
  std::array<std::uint32_t, 4> numbers{};
  friend auto operator<=>(const RuntimeVersion&, const RuntimeVersion&) = default;
};

// Exactly four decimal numbers separated by single dots, nothing around them ("94.0.992.31").
// Anything else, including a channel name after the numbers or a number past 32 bits, is not a
// version: a runtime we cannot place is not one we can vouch for.
std::optional<RuntimeVersion> parse_runtime_version(std::string_view text);
std::string runtime_version_text(const RuntimeVersion& version);

enum class MessageButtons { ok, ok_cancel };
enum class MessageIcon { none, error };
// Closing a box without pressing a button counts as cancel.
enum class MessageChoice { ok, cancel };

// Not "MessageBox": windows.h makes that name a macro.
struct MessagePrompt {
  std::string title;
  std::string text;
  MessageButtons buttons = MessageButtons::ok;
  MessageIcon icon = MessageIcon::none;
  friend bool operator==(const MessagePrompt&, const MessagePrompt&) = default;
};

// The native steps of the check. Called on the thread that will run the window, before any window
// exists; boxes are owned by no window.
class RuntimePlatform {
 public:
  virtual ~RuntimePlatform() = default;

  // The installed runtime's version as the system reports it; no value when none is installed.
  // An error only when the lookup itself fails.
  virtual RuntimeResult<std::optional<std::string>> installed_version() = 0;
  // Shows a box and waits for the user.
  virtual MessageChoice show_message(const MessagePrompt& prompt) = 0;
  // Creates the installer file in the user's temporary folder, emptying one that is there.
  virtual RuntimeResult<void> create_installer_file() = 0;
  // Downloads the runtime's installer into that file, and closes it.
  virtual RuntimeResult<void> fetch_installer() = 0;
  // Starts the installer without arguments and waits for it to end; its exit status.
  virtual RuntimeResult<int> run_installer() = 0;
  virtual RuntimeResult<void> delete_installer() = 0;
};

// What a backend needs of its runtime and how it asks the user about it.
struct RuntimeRequirement {
  std::string_view minimum_version;  // four numbers, as parse_runtime_version reads them
  std::string_view missing_text;     // the prompt when no runtime is installed
  std::string_view outdated_text;    // the prompt when an older one is installed
  std::string_view declined_error;   // start-up's error when the user does not agree
};

inline constexpr std::string_view kMissingRequirementsTitle = "Missing Requirements";
inline constexpr std::string_view kErrorTitle = "Error";
inline constexpr std::string_view kInstallFailedText =
    "The runtime failed to install correctly. Please try again.";

inline constexpr RuntimeRequirement kWebView2Requirement{
    .minimum_version = "94.0.992.31",
    .missing_text = "The WebView2 runtime is required. Press Ok to download and install. Note: "
                    "The installer will download silently so please wait.",
    .outdated_text = "The WebView2 runtime needs updating. Press Ok to download and install. "
                     "Note: The installer will download silently so please wait.",
    .declined_error = "WebView2 runtime not installed",
};

// Passes when a new enough runtime is installed, or when the user let the installer run (even one
// that reported failure: the user has been told, and the web view's own creation is the final
// word). Fails with the text start-up reports: the lookup's error, the declined error, or the
// error of the install step that failed, which the user has then also seen in an "Error" box.
RuntimeResult<void> check_runtime(RuntimePlatform& platform, const RuntimeRequirement& requirement);

}  // namespace duskmire::shell
