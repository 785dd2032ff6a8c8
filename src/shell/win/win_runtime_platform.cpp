#include "shell/win/win_runtime_platform.hpp"

#include <string>
#include <utility>

#include "net/http_client.hpp"
#include "shell/win/runtime_loader.hpp"
#include "shell/win/win_text.hpp"

namespace duskmire::shell::win {
namespace {

constexpr std::wstring_view kInstallerFileName = L"MicrosoftEdgeWebview2Setup.exe";

RuntimeError system_error(std::string_view doing) {
  return RuntimeError{std::string(doing) + ": " + last_error_text()};
}

}  // namespace

MessageChoice show_message_box(HWND owner, const MessagePrompt& prompt) {
  UINT style = prompt.buttons == MessageButtons::ok_cancel ? MB_OKCANCEL : MB_OK;
  if (prompt.icon == MessageIcon::error) style |= MB_ICONERROR;
  const int answer = MessageBoxW(owner, to_wide(prompt.text).c_str(), to_wide(prompt.title).c_str(), style);
  // IDCANCEL is also what the close button and Escape give.
  return answer == IDOK ? MessageChoice::ok : MessageChoice::cancel;
}

WindowsRuntimePlatform::WindowsRuntimePlatform(std::string installer_address)
    : installer_address_(std::move(installer_address)) {}

WindowsRuntimePlatform::~WindowsRuntimePlatform() {
  if (installer_file_ != INVALID_HANDLE_VALUE) CloseHandle(installer_file_);
}

RuntimeResult<std::optional<std::string>> WindowsRuntimePlatform::installed_version() {
  const auto runtime = find_runtime();
  if (!runtime) return std::optional<std::string>();
  return std::optional<std::string>(to_utf8(runtime->version));
}

MessageChoice WindowsRuntimePlatform::show_message(const MessagePrompt& prompt) {
  return show_message_box(nullptr, prompt);
}

RuntimeResult<void> WindowsRuntimePlatform::create_installer_file() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return system_error("cannot find the temporary folder");
  installer_path_ = std::wstring(folder, length) + std::wstring(kInstallerFileName);
  installer_file_ = CreateFileW(installer_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (installer_file_ == INVALID_HANDLE_VALUE) {
    return system_error("cannot create " + to_utf8(installer_path_));
  }
  return {};
}

RuntimeResult<void> WindowsRuntimePlatform::fetch_installer() {
  std::string write_error;
  {
    net::HttpClient client;
    const auto outcome = client.get(installer_address_, [&](std::string_view piece) {
      while (!piece.empty()) {
        DWORD written = 0;
        if (!WriteFile(installer_file_, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr)) {
          write_error = "cannot write " + to_utf8(installer_path_) + ": " + last_error_text();
          return false;
        }
        piece.remove_prefix(written);
      }
      return true;
    });
    if (!write_error.empty()) return RuntimeError{write_error};
    if (!outcome.ok()) return RuntimeError{outcome.error};
  }
  const bool closed = CloseHandle(installer_file_) != 0;
  installer_file_ = INVALID_HANDLE_VALUE;
  if (!closed) return system_error("cannot close " + to_utf8(installer_path_));
  return {};
}

RuntimeResult<int> WindowsRuntimePlatform::run_installer() {
  std::wstring command_line = L"\"" + installer_path_ + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(installer_path_.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    return system_error("cannot start " + to_utf8(installer_path_));
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  const bool got_status = GetExitCodeProcess(process.hProcess, &status) != 0;
  CloseHandle(process.hProcess);
  if (!got_status) return system_error("cannot read the installer's exit status");
  return static_cast<int>(status);
}

RuntimeResult<void> WindowsRuntimePlatform::delete_installer() {
  if (!DeleteFileW(installer_path_.c_str())) return system_error("cannot delete " + to_utf8(installer_path_));
  return {};
}

}  // namespace duskmire::shell::win
