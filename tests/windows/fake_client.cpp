// A stand-in for the game client: writes what it was started with into the file that
// DUSKMIRE_LAUNCH_REPORT names, as name=value lines in UTF-8, and ends.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "windows/wide_text.hpp"

namespace {

using duskmire::test_support::utf8;

std::wstring environment(const wchar_t* name) {
  wchar_t value[32768];
  const DWORD length = ::GetEnvironmentVariableW(name, value, 32768);
  return length == 0 || length >= 32768 ? std::wstring() : std::wstring(value, length);
}

// Whether the handle number the launcher's side left in DUSKMIRE_INHERITABLE_HANDLE is, in this
// process, the file it had opened: only then was it handed down.
std::string holds_inheritable_handle() {
  const std::wstring number = environment(L"DUSKMIRE_INHERITABLE_HANDLE");
  const std::wstring expected = environment(L"DUSKMIRE_INHERITABLE_NAME");
  if (number.empty() || expected.empty()) return "unknown";
  const auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(number.c_str(), nullptr, 10)));
  wchar_t name[32768];
  const DWORD length = ::GetFinalPathNameByHandleW(handle, name, 32768, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= 32768) return "no";
  return std::wstring_view(name, length).ends_with(expected) ? "yes" : "no";
}

// Where the standard streams lead: "null" when all three are the null device (a character device,
// no console), which reads nothing and takes whatever is written.
std::string standard_streams() {
  for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = ::GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return "none";
    DWORD mode = 0;
    if (::GetConsoleMode(handle, &mode)) return "console";
    if (::GetFileType(handle) != FILE_TYPE_CHAR) return "file type " + std::to_string(::GetFileType(handle));
  }
  char byte = 0;
  DWORD count = 1;
  if (!::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &count, nullptr) || count != 0) return "input reads";
  if (!::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "x", 1, &count, nullptr) || count != 1) return "output refuses";
  return "null";
}

}  // namespace

int main() {
  const std::wstring report = environment(L"DUSKMIRE_LAUNCH_REPORT");
  if (report.empty()) return 2;

  int count = 0;
  struct Free {
    void operator()(wchar_t** arguments) const { ::LocalFree(arguments); }
  };
  const std::unique_ptr<wchar_t*, Free> arguments(::CommandLineToArgvW(::GetCommandLineW(), &count));
  wchar_t program[32768];
  const DWORD program_length = ::GetModuleFileNameW(nullptr, program, 32768);
  wchar_t folder[32768];
  const DWORD folder_length = ::GetCurrentDirectoryW(32768, folder);

  std::string text;
  text += "command_line=" + utf8(::GetCommandLineW()) + "\n";
  text += "program=" + utf8({program, program_length}) + "\n";
  text += "count=" + std::to_string(count - 1) + "\n";
  text += "argument=" + (count > 1 ? utf8(arguments.get()[1]) : std::string()) + "\n";
  text += "folder=" + utf8({folder, folder_length}) + "\n";
  text += std::string("console_window=") + (::GetConsoleWindow() == nullptr ? "none" : "shown") + "\n";
  text += "inherited_handle=" + holds_inheritable_handle() + "\n";
  text += "standard_streams=" + standard_streams() + "\n";
  text += "mark=" + utf8(environment(L"DUSKMIRE_LAUNCH_MARK")) + "\n";

  // Written beside the report and renamed, so that the test never reads half of it.
  const std::wstring partial = report + L".part";
  const HANDLE file = ::CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const bool wrote = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                     written == text.size();
  ::CloseHandle(file);
  if (!wrote || !::MoveFileExW(partial.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
