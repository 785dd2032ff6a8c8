// The runtime check on Windows: the WebView2 runtime as the loader finds it, Windows message boxes
// owned by no window, and Microsoft's bootstrapper fetched with the service's HTTP client into the
// user's temporary folder and run there.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "shell/runtime_check.hpp"

namespace duskmire::shell::win {

class WindowsRuntimePlatform final : public RuntimePlatform {
 public:
  explicit WindowsRuntimePlatform(std::string installer_address);
  ~WindowsRuntimePlatform() override;
  WindowsRuntimePlatform(const WindowsRuntimePlatform&) = delete;
  WindowsRuntimePlatform& operator=(const WindowsRuntimePlatform&) = delete;

  RuntimeResult<std::optional<std::string>> installed_version() override;
  MessageChoice show_message(const MessagePrompt& prompt) override;
  RuntimeResult<void> create_installer_file() override;
  RuntimeResult<void> fetch_installer() override;
  RuntimeResult<int> run_installer() override;
  RuntimeResult<void> delete_installer() override;

 private:
  std::string installer_address_;
  std::wstring installer_path_;
  HANDLE installer_file_ = INVALID_HANDLE_VALUE;
};

// MessageBoxW with UTF-8 texts; `owner` may be null.
MessageChoice show_message_box(HWND owner, const MessagePrompt& prompt);

}  // namespace duskmire::shell::win
