#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/client_launch_windows.hpp"
#include "app/client_process.hpp"
#include "update/windows_path.hpp"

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

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  explicit operator bool() const { return handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class AttributeList {
 public:
  explicit AttributeList(LPPROC_THREAD_ATTRIBUTE_LIST list) : list_(list) {}
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }

 private:
  LPPROC_THREAD_ATTRIBUTE_LIST list_;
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

std::optional<std::filesystem::path> absolute_folder(const std::filesystem::path& folder) {
  // GetFullPathNameW joins, tidies and applies "." and ".." as every Windows program reads a path,
  // network folders included.
  std::wstring full = update::full_path_name(folder.native());
  if (full.empty()) return std::nullopt;
  // "C:\x\" and "\\server\share\x\" lose the separator at the end; "C:\" keeps it.
  if (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
  return std::filesystem::path(full);
}

bool start_client_process(const std::filesystem::path& folder, const std::filesystem::path& program) {
  // The program's own name comes first, as every Windows program expects to find it.
  std::wstring command_line =
      command_line_argument(program.native()) + L" " + command_line_argument(L"--local-settings");

  // The client's standard streams lead to the null device, as on POSIX: not to the launcher's
  // (none, as a windowed program; a console's when started from one). The handle must be
  // inheritable to be handed over, and the list below hands over that one alone.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device) return false;
  HANDLE handed_over[] = {null_device.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
  const AttributeList owned(list);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed_over, sizeof handed_over,
                                   nullptr, nullptr)) {
    return false;
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = list;
  ProcessHandles process;
  // Of the launcher's handles only the null device goes along: a game that outlives the launcher
  // must not hold its files or connections. No console window, should the client be a console
  // program. The environment is the launcher's. Nothing waits for it.
  return ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, folder.c_str(),
                          &startup.StartupInfo, &process.information) != 0;
}

}  // namespace duskmire::app
