#include <windows.h>

#include <filesystem>
#include <string>

#include "app/client_launch_windows.hpp"
#include "app/client_process.hpp"

namespace duskmire::app {

namespace {

class ProcessHandles {
 public:
  ProcessHandles() = default;
  ProcessHandles(const ProcessHandles&) = delete;
  ProcessHandles& operator=(const ProcessHandles&) = delete;
  ~ProcessHandles() {
    if (information.hThread != nullptr) ::CloseHandle(information.hThread);
    if (information.hProcess != nullptr) ::CloseHandle(information.hProcess);
  }
  PROCESS_INFORMATION information{};
};

}  // namespace

std::wstring command_line_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for half as many.
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');  // before the closing quote
  quoted += L'"';
  return quoted;
}

bool start_client_process(const std::filesystem::path& folder, const std::filesystem::path& program) {
  // The program's own name comes first, as every Windows program expects to find it.
  std::wstring command_line =
      command_line_argument(program.native()) + L" " + command_line_argument(L"--local-settings");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  ProcessHandles process;
  // No handle of the launcher's goes along (bInheritHandles FALSE): a game that outlives the
  // launcher must not hold its files or connections. No console window, should the client be a
  // console program. The environment is the launcher's. Nothing waits for it.
  return ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                          nullptr, folder.c_str(), &startup, &process.information) != 0;
}

}  // namespace duskmire::app
