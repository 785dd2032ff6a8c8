// The runtime check on Linux: the web view's runtime is the WebKitGTK library this process has
// loaded, and the system's package manager, not the launcher, installs or updates it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/runtime_check.hpp"

namespace duskmire::shell::gtk {

inline constexpr std::string_view kWebKitGtkPackage = "libwebkit2gtk-4.1-0";

// 2.40 is the oldest WebKitGTK whose behaviour the shell has been checked against.
inline constexpr RuntimeRequirement kWebKitGtkRequirement{
    .minimum_version = "2.40.0.0",
    .missing_text = "The WebKitGTK runtime is required. Press Ok to see how to install it.",
    .outdated_text = "The WebKitGTK runtime needs updating. Press Ok to see how to install it.",
    .declined_error = "WebKitGTK runtime not installed",
};

class WebKitRuntimePlatform : public RuntimePlatform {
 public:
  // The loaded library's version as "major.minor.micro.0": WebKitGTK numbers its releases with
  // three numbers, and the check reads four.
  RuntimeResult<std::optional<std::string>> installed_version() override;
  // A GtkMessageDialog owned by no window. GTK must be initialised.
  MessageChoice show_message(const MessagePrompt& prompt) override;
  // There is no installer to fetch on Linux: each step fails with how to get the package.
  RuntimeResult<void> create_installer_file() override;
  RuntimeResult<void> fetch_installer() override;
  RuntimeResult<int> run_installer() override;
  RuntimeResult<void> delete_installer() override;
};

// The check as the GTK shell runs it, after GTK is initialised and before the window is created.
// The error's text when start-up must fail.
[[nodiscard]] std::optional<std::string> check_webkit_runtime();

}  // namespace duskmire::shell::gtk
