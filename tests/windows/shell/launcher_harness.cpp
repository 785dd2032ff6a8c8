#include "launcher_harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sstream>
#include <stdexcept>

namespace duskmire::test_support {

std::filesystem::path windows_path(const std::filesystem::path& path) {
  wchar_t full[32768];
  const DWORD length = ::GetFullPathNameW(path.c_str(), 32768, full, nullptr);
  // A result of 32768 or more is the size needed, not a length, so the path is then returned as it
  // was given.
  if (length == 0 || length >= 32768) return path;
  return std::filesystem::path(std::wstring(full, length));
}

// The channel.

StandinChannel::StandinChannel() {
  listener_ = loopback::listen(1, port_);
  reader_ = std::thread([this] { read_reports(); });
}

StandinChannel::~StandinChannel() {
  {
    const std::lock_guard lock(mutex_);
    // Wakes a reader blocked in receive. The socket is closed only after the join, so that the
    // thread never uses a number already given up.
    if (connection_ != loopback::kNoSocket) loopback::shut_down(connection_);
  }
  // A connection of our own ends an accept still waiting for a stand-in that never came: closing
  // the listener under it is not sure to.
  loopback::close(loopback::connect(port_));
  const Watchdog watchdog("the stand-in channel's reader to end");
  reader_.join();
  loopback::close(listener_);
  loopback::close(connection_);
}

// Serves a single connection until it ends. Reports are cut at newlines, not at the pieces
// received: after {"a":1}\n{"b" the first report is stored and {"b" stays in the buffer until its
// rest arrives. A last line without a newline is dropped.
void StandinChannel::read_reports() {
  const loopback::Socket connection = loopback::accept(listener_);
  if (connection == loopback::kNoSocket) return;
  {
    const std::lock_guard lock(mutex_);
    // Publishing the connection and sending the waiting orders under one lock keeps a concurrent
    // order() from overtaking them or queueing a line that nobody would send.
    connection_ = connection;
    for (const auto& line : pending_orders_) loopback::send_all(connection_, line);
    pending_orders_.clear();
  }
  std::string buffer;
  std::array<char, 65536> piece;
  for (;;) {
    const auto received = loopback::receive(connection, piece);
    if (received <= 0) return;
    buffer.append(piece.data(), static_cast<std::size_t>(received));
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      // With exceptions switched off, a malformed line gives a discarded value, stored below as an
      // "unreadable report"; an exception leaving this thread would end the whole test program.
      auto report = Json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      const std::lock_guard lock(mutex_);
      reports_.push_back(report.is_discarded() ? Json{{"event", "unreadable report"}} : std::move(report));
    }
  }
}

std::optional<Json> StandinChannel::await(std::string_view what, const std::function<bool(const Json&)>& matches,
                                          std::size_t from, std::chrono::seconds limit) {
  std::optional<Json> found;
  const bool seen = eventually(
      [&] {
        // Held only for one look, so that the reader can add reports between polls. `matches` runs
        // under it and must not call the channel's own methods, which lock the same mutex.
        const std::lock_guard lock(mutex_);
        for (std::size_t i = from; i < reports_.size(); ++i) {
          if (matches(reports_[i])) {
            found = reports_[i];
            return true;
          }
        }
        return false;
      },
      limit);
  if (!seen) {
    std::ostringstream so_far;
    for (const auto& report : reports()) so_far << "\n  " << report.dump().substr(0, 300);
    ADD_FAILURE() << "waited " << limit.count() << " s for the stand-in runtime to report " << what
                  << "; its reports:" << so_far.str();
  }
  return found;
}

std::optional<Json> StandinChannel::await_event(std::string_view name, std::size_t from, std::chrono::seconds limit) {
  return await("\"" + std::string(name) + "\"", [name](const Json& report) { return report.value("event", "") == name; },
               from, limit);
}

std::vector<Json> StandinChannel::reports() const {
  const std::lock_guard lock(mutex_);
  return reports_;
}

std::vector<Json> StandinChannel::reports_of(std::string_view name) const {
  std::vector<Json> matching;
  for (const auto& report : reports()) {
    if (report.value("event", "") == name) matching.push_back(report);
  }
  return matching;
}

void StandinChannel::order(const Json& command) {
  const std::string line = command.dump() + "\n";
  const std::lock_guard lock(mutex_);
  if (connection_ == loopback::kNoSocket) {
    pending_orders_.push_back(line);
  } else {
    loopback::send_all(connection_, line);
  }
}

// The launcher.

namespace {

std::wstring upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(::towupper(c));
  return text;
}

// This process's environment with `changes` applied, as a CreateProcessW block.
std::wstring environment_block(const std::map<std::wstring, std::optional<std::wstring>>& changes) {
  // Windows ignores case in variable names, so the upper-case key lets a change to "PATH" replace
  // an inherited "Path". It also gives the block the sorted order that CreateProcessW expects.
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> variables;  // by upper-case name
  wchar_t* const strings = ::GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const auto equals = text.find(L'=', 1);  // names of drive folders begin with "="
    if (equals == std::wstring_view::npos) continue;
    const std::wstring name(text.substr(0, equals));
    variables[upper(name)] = {name, std::wstring(text.substr(equals + 1))};
  }
  ::FreeEnvironmentStringsW(strings);
  for (const auto& [name, value] : changes) {
    if (value) {
      variables[upper(name)] = {name, *value};
    } else {
      variables.erase(upper(name));
    }
  }
  std::wstring block;
  for (const auto& [key, variable] : variables) block += variable.first + L"=" + variable.second + L'\0';
  // Each entry carries its own terminator; this extra one marks the end of the block.
  block += L'\0';
  return block;
}

}  // namespace

LauncherProcess::LauncherProcess(const std::filesystem::path& program, const std::filesystem::path& folder,
                                 const std::map<std::wstring, std::optional<std::wstring>>& environment) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE error_write = nullptr;
  // Both ends start out inheritable; the next call takes that from the reading end, which the
  // launcher has no use for.
  if (!::CreatePipe(&error_read_, &error_write, &inheritable, 0)) throw std::runtime_error("no pipe");
  ::SetHandleInformation(error_read_, HANDLE_FLAG_INHERIT, 0);
  const HANDLE nothing = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nothing;
  startup.hStdOutput = nothing;
  startup.hStdError = error_write;
  std::wstring block = environment_block(environment);
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  PROCESS_INFORMATION started{};
  const Watchdog watchdog("CreateProcessW to start the launcher");
  // Handles must be inherited (TRUE) for the three standard ones to reach the launcher. The
  // command line is passed from a writable buffer because CreateProcessW may modify it.
  const bool ok = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                   CREATE_UNICODE_ENVIRONMENT, block.data(), folder.c_str(), &startup, &started);
  // Read before the closing calls can overwrite it. Our copy of the writing end has to go in any
  // case: while it stayed open the pipe would never end, and the destructor's join would hang.
  const DWORD error = ::GetLastError();
  ::CloseHandle(error_write);
  ::CloseHandle(nothing);
  if (!ok) {
    ::CloseHandle(error_read_);
    // No destructor runs for an object whose constructor throws, which is why the reading end was
    // closed just above.
    throw std::runtime_error("cannot start " + utf8(program.wstring()) + ": error " + std::to_string(error));
  }
  ::CloseHandle(started.hThread);
  process_ = started.hProcess;
  id_ = started.dwProcessId;
  error_reader_ = std::thread([this] {
    std::array<char, 4096> piece;
    DWORD read = 0;
    // Reads without the lock, so that a silent launcher does not block error_output(); the loop
    // ends once every writing end is closed.
    while (::ReadFile(error_read_, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr) && read > 0) {
      const std::lock_guard lock(mutex_);
      error_.append(piece.data(), read);
    }
  });
}

LauncherProcess::~LauncherProcess() {
  // A wait of zero only asks whether it still runs. Termination is asynchronous, hence the second
  // wait.
  if (::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
    ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, INFINITE);
  }
  // The pipe ends when the last holder of its writing end (the launcher, or a program it started
  // and handed it to) has ended.
  const Watchdog watchdog("the launcher's standard error to close once it had ended");
  error_reader_.join();
  ::CloseHandle(error_read_);
  ::CloseHandle(process_);
}

std::optional<DWORD> LauncherProcess::await_exit(std::chrono::seconds limit) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (::WaitForSingleObject(process_, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0) return std::nullopt;
  DWORD status = 0;
  ::GetExitCodeProcess(process_, &status);
  return status;
}

std::string LauncherProcess::error_output() {
  if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) {
    // Whatever it wrote before it ended is in the pipe: wait until the reader has it all.
    (void)eventually([this] {
      DWORD available = 0;
      // A failed peek counts as empty too: the pipe is broken once its writers are gone and
      // nothing is left to read.
      return !::PeekNamedPipe(error_read_, nullptr, 0, nullptr, &available, nullptr) || available == 0;
    }, std::chrono::seconds(10));
  }
  const std::lock_guard lock(mutex_);
  return error_;
}

// Windows.

std::string window_title(HWND window) {
  wchar_t title[512];
  const int length = ::GetWindowTextW(window, title, 512);
  return utf8({title, static_cast<std::size_t>(length > 0 ? length : 0)});
}

// Returns the first top-level window of the process whose title matches exactly, or null; a null
// class_name accepts any class. Hidden windows count as well.
HWND find_window(DWORD process, std::wstring_view title, const wchar_t* class_name) {
  struct Search {
    DWORD process;
    std::wstring_view title;
    const wchar_t* class_name;
    HWND found = nullptr;
  } search{process, title, class_name};
  ::EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        // The callback can capture nothing, so the search travels through the parameter.
        // EnumWindows returns only after its last callback, so a local object lives long enough.
        auto& search = *reinterpret_cast<Search*>(parameter);
        DWORD owner_process = 0;
        ::GetWindowThreadProcessId(window, &owner_process);
        if (owner_process != search.process) return TRUE;
        wchar_t text[512];
        const int length = ::GetWindowTextW(window, text, 512);
        if (std::wstring_view(text, length > 0 ? length : 0) != search.title) return TRUE;
        if (search.class_name != nullptr) {
          wchar_t name[256];
          const int name_length = ::GetClassNameW(window, name, 256);
          if (std::wstring_view(name, name_length > 0 ? name_length : 0) != search.class_name) return TRUE;
        }
        search.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND await_window(DWORD process, std::wstring_view title, const wchar_t* class_name, std::chrono::seconds limit) {
  HWND found = nullptr;
  if (!eventually([&] { return (found = find_window(process, title, class_name)) != nullptr; }, limit)) {
    ADD_FAILURE() << "waited " << limit.count() << " s for a window titled \"" << utf8(title) << "\""
                  << (class_name != nullptr ? " of class " + utf8(class_name) : std::string())
                  << " from the launcher (process " << process << ")";
  }
  return found;
}

HWND await_message_box(DWORD process, std::wstring_view title, std::chrono::seconds limit) {
  // The system's dialog class tells a message box from another window of the launcher with the
  // same title.
  return await_window(process, title, L"#32770", limit);
}

std::string message_box_text(HWND box) {
  wchar_t text[4096];
  // Gives 0, and so an empty string, when the box has no such control; text beyond 4095 characters
  // is cut.
  const UINT length = ::GetDlgItemTextW(box, 0xFFFF, text, 4096);
  return utf8({text, length});
}

// Posts the notification a real click would send and returns without waiting, so the box may still
// be open afterwards; a test has to await the effect.
void press(HWND box, int button) {
  ::PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(box, button)));
}

}  // namespace duskmire::test_support
