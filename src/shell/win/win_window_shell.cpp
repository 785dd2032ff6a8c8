// shell::run for Windows: DPI awareness, the runtime check, the window and its message loop, the
// window-thread end of the bridge, and the message box for a crashed browser process. The web view
// itself is webview2_page_view.cpp.
//
// Test hooks: none. A test build (DUSKMIRE_TEST_HOOKS) behaves as the shipped one; tests reach the
// launcher from outside only: the runtime through WEBVIEW2_BROWSER_EXECUTABLE_FOLDER or a
// registration, its message boxes by their titles, the installer address at build time.
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "bridge/bridge_script.hpp"
#include "bridge/delivery_queue.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/transport_script.hpp"
#include "bridge/webview2_scripts.hpp"
#include "shell/runtime_check.hpp"
#include "shell/shell.hpp"
#include "shell/win/runtime_loader.hpp"
#include "shell/win/webview2_page_view.hpp"
#include "shell/win/win_runtime_platform.hpp"
#include "shell/win/win_text.hpp"

namespace duskmire::shell {
namespace win {
namespace {

// As on Linux: how long the calls still running may take to end once the window has closed.
constexpr std::chrono::milliseconds kTaskGraceAfterClose{400};

constexpr wchar_t kWindowClass[] = L"DuskmireWindow";
constexpr int kIconResource = 1;  // the icon group of resources/windows/duskmire.rc

// Messages the window thread posts to itself, so that nothing runs inside a WebView2 callback
// that could re-enter the message loop (a message box) or change the window under it.
enum : UINT {
  kDeliverMessage = WM_APP + 1,  // wParam: milliseconds to wait first
  kCenterMessage,
  kShowMessage,
  kBrowserFailedMessage,
};
constexpr UINT_PTR kDeliveryTimer = 1;

constexpr int kExitCreationFailed = 1;
constexpr int kExitBrowserFailed = -1;

// User32 functions that older systems lack, looked up so that the executable still starts there.
template <typename Function>
Function user32_function(const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

UINT window_dpi(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto get_dpi_for_window = user32_function<GetDpiForWindowFunction>("GetDpiForWindow");
  if (get_dpi_for_window != nullptr) {
    if (const UINT dpi = get_dpi_for_window(window); dpi != 0) return dpi;
  }
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

int scaled(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), 96); }

// Per-monitor (v2 where the system has it). The manifest declares the same, in which case the
// calls find it already set and refuse; that is success. Start-up fails only when the process
// ends up not DPI-aware at all.
std::optional<std::string> declare_dpi_awareness() {
  using SetContextFunction = BOOL(WINAPI*)(HANDLE);
  using GetContextFunction = HANDLE(WINAPI*)();
  using AwarenessFunction = int(WINAPI*)(HANDLE);
  const auto per_monitor_v2 = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4));  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  const auto per_monitor = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-3));     // ..._PER_MONITOR_AWARE
  if (const auto set_context = user32_function<SetContextFunction>("SetProcessDpiAwarenessContext")) {
    if (set_context(per_monitor_v2) || set_context(per_monitor)) return std::nullopt;
    const DWORD refusal = GetLastError();
    const auto get_context = user32_function<GetContextFunction>("GetThreadDpiAwarenessContext");
    const auto awareness = user32_function<AwarenessFunction>("GetAwarenessFromDpiAwarenessContext");
    if (get_context != nullptr && awareness != nullptr && awareness(get_context()) > 0) return std::nullopt;
    return "cannot declare the process DPI-aware: " + error_text(HRESULT_FROM_WIN32(refusal));
  }
  // Windows 8.1 up to Windows 10 1607: shcore's per-monitor awareness (v1).
  if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
    using SetAwarenessFunction = HRESULT(WINAPI*)(int);
    using GetAwarenessFunction = HRESULT(WINAPI*)(HANDLE, int*);
    const auto set_awareness =
        reinterpret_cast<SetAwarenessFunction>(reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
    const auto get_awareness =
        reinterpret_cast<GetAwarenessFunction>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetProcessDpiAwareness")));
    if (set_awareness != nullptr) {
      const HRESULT result = set_awareness(2);  // PROCESS_PER_MONITOR_DPI_AWARE
      int current = 0;
      if (SUCCEEDED(result) ||
          (get_awareness != nullptr && SUCCEEDED(get_awareness(nullptr, &current)) && current > 0)) {
        return std::nullopt;
      }
      return "cannot declare the process DPI-aware: " + error_text(result);
    }
  }
  if (SetProcessDPIAware() || IsProcessDPIAware()) return std::nullopt;
  return "cannot declare the process DPI-aware: " + last_error_text();
}

// %LOCALAPPDATA%\<the executable's file name, extension included>: the web view's profile. Not
// the roaming folder: folder redirection can put that on a network share, where Microsoft advises
// against a WebView2 profile, and a cache has no business roaming.
std::wstring profile_folder() {
  std::wstring folder;
  PWSTR local = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local))) folder = local;
  CoTaskMemFree(local);
  wchar_t executable[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, executable, MAX_PATH);
  std::wstring name = length > 0 && length < MAX_PATH ? std::wstring(executable, length) : L"duskmire.exe";
  if (const auto separator = name.find_last_of(L"\\/"); separator != std::wstring::npos) {
    name = name.substr(separator + 1);
  }
  return folder.empty() ? name : folder + L"\\" + name;
}

class WindowShell final : public Context {
 public:
  WindowShell(WindowSettings settings, LocatedRuntime runtime)
      : settings_(std::move(settings)),
        runtime_(std::move(runtime)),
        secret_(bridge::make_bridge_secret()),
        queue_([this](std::chrono::milliseconds delay) {
          PostMessageW(window_, kDeliverMessage, static_cast<WPARAM>(delay.count()), 0);
        }),
        dispatcher_(settings_.bound_objects, queue_, tasks_) {}

  ~WindowShell() override {
    if (window_ != nullptr && !window_destroyed_) DestroyWindow(window_);
    if (background_ != nullptr) DeleteObject(background_);
  }

  std::optional<std::string> run() {
    if (auto error = create_window()) return error;
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com)) return "cannot start COM: " + error_text(com);

    page_view_ = std::make_unique<PageView>(
        window_, settings_, bridge::script_element(bridge::bridge_script(dispatcher_.objects())),
        bridge::webview2::transport_script(secret_),
        PageView::Hooks{
            .first_navigation_completed = [this] { PostMessageW(window_, kShowMessage, 0, 0); },
            // What was delivered to the document before went with it: the new one is told the
            // latest of each event (it runs the page's own start-up calls again by itself).
            .page_reloaded = [this] { queue_.push_replay(); },
            .browser_process_failed = [this] { PostMessageW(window_, kBrowserFailedMessage, 0, 0); },
            .message_received = [this](std::string_view text) { dispatcher_.receive(text, secret_); },
        });
    page_view_->create(runtime_, profile_folder());

    // Creation completes through the message loop. The page starts loading, and the start-up hook
    // its task, once the web view exists.
    bool quit = false;
    while (!quit && page_view_->state() == PageView::State::creating) quit = !pump_one_message();
    // Without a web view the launcher ends with status 1 and no further message.
    creation_failed_ = page_view_->state() == PageView::State::failed;
    if (!quit && !creation_failed_) {
      page_view_->load_page();
      if (settings_.startup) tasks_.start([this] { settings_.startup(*this); });
      while (pump_one_message()) {
      }
    }

    // The window is gone: deliver nothing more, let long work give up, and wait for every task,
    // so that none outlives the objects it uses; as on Linux, the process does not wait for work
    // that cannot be cut short.
    queue_.close();
    if (settings_.abandon_work) settings_.abandon_work();
    const int exit_status = creation_failed_ ? kExitCreationFailed : browser_failed_ ? kExitBrowserFailed : 0;
    if (!tasks_.join_until(std::chrono::steady_clock::now() + kTaskGraceAfterClose)) std::_Exit(exit_status);
    page_view_.reset();
    CoUninitialize();
    if (exit_status != 0) std::exit(exit_status);
    return std::nullopt;
  }

  void emit(std::string_view event, nlohmann::json values) override { queue_.push_event(event, values); }

  void center_window() override { PostMessageW(window_, kCenterMessage, 0, 0); }

 private:
  static bool pump_one_message() {
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) return false;
    TranslateMessage(&message);
    DispatchMessageW(&message);
    return true;
  }

  std::optional<std::string> create_window() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const auto& colour = settings_.background;
    background_ = CreateSolidBrush(RGB(colour.red, colour.green, colour.blue));
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &WindowShell::window_procedure;
    window_class.hInstance = instance;
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                                         GetSystemMetrics(SM_CXSMICON),
                                                         GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    window_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    window_class.hbrBackground = background_;
    window_class.lpszClassName = kWindowClass;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      return "cannot register the window class: " + last_error_text();
    }
    // Hidden until the page's first navigation has completed.
    window_ = CreateWindowExW(0, kWindowClass, to_wide(settings_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (window_ == nullptr) return "cannot create the window: " + last_error_text();

    // Width and height are the outer size at 96 dpi, scaled to the DPI of the monitor the window
    // starts on.
    const UINT dpi = window_dpi(window_);
    SetWindowPos(window_, nullptr, 0, 0, scaled(settings_.width, dpi), scaled(settings_.height, dpi),
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    center_now();
    return std::nullopt;
  }

  void center_now() {
    RECT frame{};
    if (!GetWindowRect(window_, &frame)) return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT& work = monitor.rcWork;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    SetWindowPos(window_, nullptr, work.left + (work.right - work.left - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void drain_queue() {
    const std::string batch = queue_.take_batch();
    if (!batch.empty() && page_view_) page_view_->deliver(batch);
  }

  void report_browser_failure() {
    if (browser_failed_) return;
    browser_failed_ = true;
    show_message_box(window_, MessagePrompt{
                                  .title = "Error",
                                  .text = "The WebView2 process crashed and the application needs to be restarted.",
                                  .buttons = MessageButtons::ok,
                                  .icon = MessageIcon::error,
                              });
    if (page_view_) page_view_->close();
    DestroyWindow(window_);
  }

  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
      case WM_SIZE:
        if (page_view_) {
          page_view_->set_visible(wparam != SIZE_MINIMIZED);
          if (wparam != SIZE_MINIMIZED) page_view_->fit_to_window();
        }
        return 0;
      case WM_MOVE:
      case WM_MOVING:
        if (page_view_) page_view_->window_moved();
        break;
      case WM_CLOSE:
        // The web view goes while its window still exists; DefWindowProcW then destroys the window.
        if (page_view_) page_view_->close();
        break;
      case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_GETMINMAXINFO: {
        if (settings_.min_width > 0 || settings_.min_height > 0) {
          auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
          const UINT dpi = window_dpi(window_);
          if (settings_.min_width > 0) limits->ptMinTrackSize.x = scaled(settings_.min_width, dpi);
          if (settings_.min_height > 0) limits->ptMinTrackSize.y = scaled(settings_.min_height, dpi);
        }
        return 0;
      }
      case WM_DESTROY:
        KillTimer(window_, kDeliveryTimer);
        PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        // window_ keeps the old handle: tasks may still post to it, which then fails harmlessly.
        SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
        window_destroyed_ = true;
        break;
      case kDeliverMessage:
        if (wparam == 0) {
          drain_queue();
        } else {
          SetTimer(window_, kDeliveryTimer, static_cast<UINT>(wparam), nullptr);
        }
        return 0;
      case WM_TIMER:
        if (wparam != kDeliveryTimer) break;
        KillTimer(window_, kDeliveryTimer);
        drain_queue();
        return 0;
      case kCenterMessage:
        center_now();
        return 0;
      case kShowMessage:
        ShowWindow(window_, SW_SHOW);
        if (page_view_) page_view_->window_shown();
        return 0;
      case kBrowserFailedMessage:
        report_browser_failure();
        return 0;
      default:
        break;
    }
    return DefWindowProcW(window_, message, wparam, lparam);
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* shell = static_cast<WindowShell*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      shell->window_ = window;
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(shell));
    }
    auto* shell = reinterpret_cast<WindowShell*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return shell != nullptr ? shell->handle(message, wparam, lparam) : DefWindowProcW(window, message, wparam, lparam);
  }

  WindowSettings settings_;
  LocatedRuntime runtime_;
  std::string secret_;
  HWND window_ = nullptr;
  HBRUSH background_ = nullptr;
  bridge::DeliveryQueue queue_;
  bridge::Dispatcher dispatcher_;
  bridge::TaskGroup tasks_;  // after the queue and dispatcher, so it is joined before they go
  std::unique_ptr<PageView> page_view_;
  bool window_destroyed_ = false;
  bool creation_failed_ = false;
  bool browser_failed_ = false;
};

}  // namespace
}  // namespace win

std::optional<std::string> run(WindowSettings settings) {
  if (auto error = win::declare_dpi_awareness()) return error;

  win::WindowsRuntimePlatform platform(DUSKMIRE_WEBVIEW2_INSTALLER_URL);
  if (auto checked = check_runtime(platform, kWebView2Requirement); !checked.ok()) return checked.error().text;
  // Looked up again: the installer may have just put it there. Without one the web view cannot be
  // created, which ends the launcher as any failed creation does.
  auto runtime = win::find_runtime();
  if (!runtime || !runtime->loadable) std::exit(1);

  win::WindowShell shell(std::move(settings), std::move(*runtime));
  return shell.run();
}

}  // namespace duskmire::shell
