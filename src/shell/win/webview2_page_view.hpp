// The web view that shows the page: WebView2 in the launcher's window, the page's own origin
// served from the carried files, the bridge's transport, and pop-up windows of our own for links
// that ask for a new window and for any other address the page would otherwise be replaced by.
// No view saves a download. Window thread only; every callback that must do more than record or
// decide goes through a hook, which the shell turns into a posted message.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/win/com.hpp"
#include "shell/win/runtime_location.hpp"
#include "shell/win/webview2.hpp"

namespace duskmire::shell::win {

class PageView {
 public:
  struct Hooks {
    std::function<void()> first_navigation_completed;
    // Our page has loaded again in the view (after a reload): whatever was delivered to the
    // document before it is gone.
    std::function<void()> page_reloaded;
    std::function<void()> browser_process_failed;
    std::function<void(std::string_view message)> message_received;
  };
  enum class State { creating, ready, failed };

  // `head_scripts` is placed first in the served document; `transport_script` runs at the start
  // of every document of the main view and defines the transport only in our own top document.
  PageView(HWND window, const WindowSettings& settings, std::string head_scripts, std::string transport_script,
           Hooks hooks);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Starts creating the environment and the web view; state() tells when that is done: ready
  // once the view exists and the runtime has taken the transport script for new documents.
  void create(const LocatedRuntime& runtime, const std::wstring& profile_folder);
  State state() const { return state_; }

  void load_page();
  void fit_to_window();
  // The window has just been shown for the first time. A controller made under a hidden parent
  // may stay blank and take no input once the parent shows, so it is hidden, shown and sized again.
  void window_shown();
  // The window was minimised (false) or restored (true): a hidden view stops drawing.
  void set_visible(bool visible);
  // The window moved: drop-downs, IME windows and accessibility positions follow it.
  void window_moved();
  // Hands a batch of results and events to the page, if the page is what the view shows.
  void deliver(std::string_view batch);
  // Removes every event registration, closes the pop-ups and the web view. For WM_CLOSE, while the
  // window still exists; nothing reaches the view afterwards.
  void close();

 private:
  class Popup;
  using Removals = std::vector<std::function<void()>>;

  void on_controller_created(ICoreWebView2Controller* controller);
  void on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void apply_settings(ICoreWebView2* view) const;
  void apply_background(ICoreWebView2Controller* controller) const;
  // Handlers every view has, the main view and pop-ups alike: downloads cancelled, new windows
  // opened as pop-ups of our own.
  void guard(ICoreWebView2* view, Removals& removals);
  HRESULT answer_page_request(ICoreWebView2WebResourceRequestedEventArgs* args);
  // Shows `address` in a pop-up of our own instead of the view that asked.
  void open_elsewhere(const std::wstring& address);
  void close_popup(Popup* popup);

  HWND window_;
  std::span<const PageFile> files_;
  Rgba background_;
  std::string head_scripts_;
  std::string transport_script_;
  Hooks hooks_;
  State state_ = State::creating;
  bool first_navigation_done_ = false;
  bool visible_ = true;
  // Reports of an unresponsive page process in a row, and when the last came.
  int unresponsive_reports_ = 0;
  std::chrono::steady_clock::time_point last_unresponsive_report_;
  std::shared_ptr<PageView*> alive_;  // cleared on destruction; creation callbacks check it
  ComPtr<ICoreWebView2Environment> environment_;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  Removals removals_;  // one per event registration of the main view
  std::vector<std::unique_ptr<Popup>> popups_;
};

}  // namespace duskmire::shell::win
