#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/client_launch_windows.hpp"
#include "app/client_process.hpp"
#include "log/launcher_log.hpp"
#include "update/windows_path.hpp"
#include "windows/windows_text.hpp"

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

// The longest names CreateProcessW starts a program from and gives it as its working folder:
// MAX_PATH with its terminating NUL, and for the folder also the backslash the system adds.
// Windows refuses longer names whatever its long-path setting; Wine's CreateProcessW copies the
// program's long name into a MAX_PATH buffer, so there a longer one fails, and leaves its heap
// corrupted besides.
constexpr std::size_t kLongestProgramName = MAX_PATH - 1;
constexpr std::size_t kLongestFolderName = MAX_PATH - 2;

// Wine answers to the export it alone has.
bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The short (8.3) form of `name`, without the "\\?\" prefix it is asked under; nothing when the
// system cannot tell it (the file is missing, or the volume is unreachable).
std::optional<std::wstring> short_name(const std::wstring& name, DWORD& error) {
  const std::wstring extended = update::extended_length_name(name);
  std::wstring converted(extended.size() + 1, L'\0');
  DWORD length = ::GetShortPathNameW(extended.c_str(), converted.data(), static_cast<DWORD>(converted.size()));
  if (length >= converted.size()) {
    converted.resize(length);
    length = ::GetShortPathNameW(extended.c_str(), converted.data(), static_cast<DWORD>(converted.size()));
  }
  if (length == 0 || length >= converted.size()) {
    error = ::GetLastError();
    return std::nullopt;
  }
  converted.resize(length);
  if (converted.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + converted.substr(8);
  if (converted.starts_with(L"\\\\?\\")) return converted.substr(4);
  return converted;
}

// The names to start the client under: its own where they are short enough, otherwise their short
// (8.3) forms, which the volume keeps for each long name unless it was told not to make them.
// Nothing, with the reason logged, when no name will do.
struct StartNames {
  std::wstring program;
  std::wstring folder;
};

std::optional<StartNames> start_names(const std::filesystem::path& folder, const std::filesystem::path& program) {
  StartNames names{program.native(), folder.native()};
  if (names.program.size() <= kLongestProgramName && names.folder.size() <= kLongestFolderName) return names;
  const std::string cannot = "cannot start the client " + windows::to_utf8(program.native()) + ": its path is " +
                             std::to_string(names.program.size()) + " characters long, and Windows starts " +
                             "programs only from paths of up to " + std::to_string(kLongestProgramName) +
                             " (with working folders of up to " + std::to_string(kLongestFolderName) + ")";
  DWORD error = 0;
  const auto short_program = short_name(names.program, error);
  const auto short_folder = short_program ? short_name(names.folder, error) : std::nullopt;
  if (!short_program || !short_folder) {
    log::error(cannot + "; its short (8.3) name cannot be had: " + windows::system_error_text(error));
    return std::nullopt;
  }
  if (short_program->size() > kLongestProgramName || short_folder->size() > kLongestFolderName) {
    log::error(cannot + "; its short (8.3) name " + windows::to_utf8(*short_program) + " is still " +
               std::to_string(short_program->size()) + " characters long (the volume keeps no short names " +
               "for some of its folders): move the game to a shorter folder");
    return std::nullopt;
  }
  if (under_wine()) {
    // Wine turns a short program name back into the long one before it starts it, into a
    // MAX_PATH buffer: it would fail and corrupt its heap.
    log::error(cannot + "; Wine starts no program whose long path is that long, not even by its short name " +
               windows::to_utf8(*short_program));
    return std::nullopt;
  }
  return StartNames{*short_program, *short_folder};
}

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
  const auto names = start_names(folder, program);
  if (!names) return false;
  const auto fail = [&](const char* doing) {
    log::error("cannot start the client " + windows::to_utf8(names->program) + " in " + windows::to_utf8(names->folder) + ": " + doing +
               windows::system_error_text(::GetLastError()));
    return false;
  };
  // The program's own name comes first, as every Windows program expects to find it.
  std::wstring command_line =
      command_line_argument(names->program) + L" " + command_line_argument(L"--local-settings");

  // The client's standard streams lead to the null device, as on POSIX: not to the launcher's
  // (none, as a windowed program; a console's when started from one). The handle must be
  // inheritable to be handed over, and the list below hands over that one alone.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device) return fail("the null device cannot be opened: ");
  HANDLE handed_over[] = {null_device.get()};
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  const auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return fail("no attribute list: ");
  const AttributeList owned(list);
  if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handed_over, sizeof handed_over,
                                   nullptr, nullptr)) {
    return fail("the handles to hand over cannot be named: ");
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
  if (!::CreateProcessW(names->program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, names->folder.c_str(),
                        &startup.StartupInfo, &process.information)) {
    return fail("");
  }
  return true;
}

}  // namespace duskmire::app
