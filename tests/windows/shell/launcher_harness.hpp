// What the window tests need to run the real duskmire.exe under Wine against the stand-in WebView2
// runtime: the channel the stand-in reports on and takes its orders from, the launcher as a child
// process with its own environment and its standard error read, and the windows and message boxes
// it shows, found as any other program on the desktop would find them.
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_socket.hpp"
#include "support/waiting.hpp"
#include "windows/wide_text.hpp"

namespace duskmire::test_support {

using Json = nlohmann::json;

// A loopback listener the stand-in runtime inside the launcher connects to (it reads the port from
// DUSKMIRE_STANDIN_CONTROL). Each line either way is one JSON object: the stand-in reports
// {"event": ...}, the test orders {"do": ...}.
class StandinChannel {
 public:
  StandinChannel();
  ~StandinChannel();
  StandinChannel(const StandinChannel&) = delete;
  StandinChannel& operator=(const StandinChannel&) = delete;

  [[nodiscard]] int port() const { return port_; }

  // The first report from index `from` on for which `matches` holds; on a timeout the test fails
  // with `what` and every report so far.
  std::optional<Json> await(std::string_view what, const std::function<bool(const Json&)>& matches,
                            std::size_t from = 0, std::chrono::seconds limit = kPatience);
  // The first report of that event name from index `from` on.
  std::optional<Json> await_event(std::string_view name, std::size_t from = 0,
                                  std::chrono::seconds limit = kPatience);
  [[nodiscard]] std::vector<Json> reports() const;
  [[nodiscard]] std::vector<Json> reports_of(std::string_view name) const;
  void order(const Json& command);

 private:
  void read_reports();

  loopback::Socket listener_ = loopback::kNoSocket;
  loopback::Socket connection_ = loopback::kNoSocket;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Json> reports_;
  std::vector<std::string> pending_orders_;  // ordered before the stand-in connected
  std::thread reader_;
};

// duskmire.exe started with CreateProcessW, in `folder`, its environment this process's with
// `environment` applied (a value of nothing removes the variable), its standard error read into
// a text. Ended at the latest by the destructor.
class LauncherProcess {
 public:
  LauncherProcess(const std::filesystem::path& program, const std::filesystem::path& folder,
                  const std::map<std::wstring, std::optional<std::wstring>>& environment);
  ~LauncherProcess();
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  [[nodiscard]] DWORD id() const { return id_; }
  // The exit status once it has ended, or nothing when it is still running after `limit`.
  std::optional<DWORD> await_exit(std::chrono::seconds limit = kPatience);
  // What it wrote to its standard error; whole once it has ended.
  [[nodiscard]] std::string error_output();

 private:
  HANDLE process_ = nullptr;
  DWORD id_ = 0;
  HANDLE error_read_ = nullptr;
  std::mutex mutex_;
  std::string error_;
  std::thread error_reader_;
};

// A top-level window of process `process` with exactly this title (and this class, when given),
// or nullptr.
HWND find_window(DWORD process, std::wstring_view title, const wchar_t* class_name = nullptr);
// Waits for such a window; fails the test naming it when none appears.
HWND await_window(DWORD process, std::wstring_view title, const wchar_t* class_name = nullptr,
                  std::chrono::seconds limit = kPatience);
// A message box ("#32770") of `process` titled `title`.
HWND await_message_box(DWORD process, std::wstring_view title, std::chrono::seconds limit = kPatience);
// The message box's text (its static control 0xFFFF), in UTF-8.
std::string message_box_text(HWND box);
// Presses the box's button `button` (IDOK, IDCANCEL) as a click would.
void press(HWND box, int button);
// The window's title in UTF-8.
std::string window_title(HWND window);

// The Windows form of a path this program was given ("/work/x" becomes "Z:\work\x").
std::filesystem::path windows_path(const std::filesystem::path& path);

}  // namespace duskmire::test_support
