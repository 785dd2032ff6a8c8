#include "shell/win/webview2_page_view.hpp"

#include <shlwapi.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "bridge/webview2_scripts.hpp"
#include "log/launcher_log.hpp"
#include "shell/page_server.hpp"
#include "shell/win/page_origin.hpp"
#include "shell/win/runtime_loader.hpp"
#include "shell/win/win_text.hpp"

namespace duskmire::shell::win {
namespace {

constexpr wchar_t kPopupClass[] = L"DuskmirePopup";
constexpr int kPopupWidth = 1000;  // at 96 dpi, as on Linux
constexpr int kPopupHeight = 720;

// The runtime reports an unresponsive page process every few seconds for as long as it stays so;
// a busy machine can cause one or two. The page runs no long script of its own, so reports that
// keep coming mean it hangs: it is loaded again. A report this long after the one before starts
// a new count.
constexpr int kUnresponsiveReportsBeforeReload = 3;
constexpr std::chrono::seconds kUnresponsiveReportGap{15};

// What an empty reply (404, 405) says it is. The runtime fails a request whose custom response
// names no Content-Type, and the page would see a network error instead of the status
// (WebView2Feedback #3020).
constexpr std::string_view kEmptyBodyType = "text/plain; charset=utf-8";

// Subscribes `function` to one event of `source` and records how to unsubscribe, so that no
// callback can reach an object of ours after it is gone.
template <typename Source, typename HandlerInterface, typename Function>
void listen(std::vector<std::function<void()>>& removals, Source* source,
            HRESULT (Source::*add)(HandlerInterface*, EventRegistrationToken*),
            HRESULT (Source::*remove)(EventRegistrationToken), Function&& function) {
  if (source == nullptr) return;
  auto handler = make_handler<HandlerInterface>(std::forward<Function>(function));
  EventRegistrationToken token{};
  if (FAILED((source->*add)(handler.get(), &token))) return;
  removals.push_back([owner = ComPtr<Source>::share(source), remove, token] { (owner.get()->*remove)(token); });
}

void remove_all(std::vector<std::function<void()>>& removals) {
  for (auto& remove : removals) remove();
  removals.clear();
}

std::string uri_of(ICoreWebView2NavigationStartingEventArgs* args) {
  CoTaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) return {};
  return to_utf8(uri.get());
}

const wchar_t* reason_phrase(int status) {
  switch (status) {
    case 200: return L"OK";
    case 404: return L"Not Found";
    case 405: return L"Method Not Allowed";
    default: return L"";
  }
}

UINT dpi_of(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto get_dpi_for_window = reinterpret_cast<GetDpiForWindowFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const UINT dpi = get_dpi_for_window != nullptr ? get_dpi_for_window(window) : 0;
  return dpi != 0 ? dpi : 96;
}

}  // namespace

// A window of its own for an address the launcher's page does not show: a view in the same
// environment and with the same settings, but with no transport, no message handler and no page
// files. It never loads our origin, saves no download, and opens its own new windows the same way.
class PageView::Popup {
 public:
  Popup(PageView& owner, std::wstring address) : owner_(owner), address_(std::move(address)) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    static const bool registered = [instance] {
      WNDCLASSEXW popup_class{};
      popup_class.cbSize = sizeof popup_class;
      popup_class.lpfnWndProc = &Popup::window_procedure;
      popup_class.hInstance = instance;
      popup_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
      popup_class.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
      popup_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
      popup_class.lpszClassName = kPopupClass;
      return RegisterClassExW(&popup_class) != 0;
    }();
    (void)registered;
    window_ = CreateWindowExW(0, kPopupClass, address_.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                              kPopupWidth, kPopupHeight, nullptr, nullptr, instance, this);
    if (window_ == nullptr) return;
    const UINT dpi = dpi_of(window_);
    SetWindowPos(window_, nullptr, 0, 0, MulDiv(kPopupWidth, static_cast<int>(dpi), 96),
                 MulDiv(kPopupHeight, static_cast<int>(dpi), 96), SWP_NOMOVE | SWP_NOZORDER);
    ShowWindow(window_, SW_SHOW);

    auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        [alive = std::weak_ptr<Popup*>(alive_)](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
          if (auto popup = alive.lock(); popup && *popup && SUCCEEDED(result) && controller != nullptr) {
            (*popup)->on_controller_created(controller);
          }
          return S_OK;
        });
    owner_.environment_->CreateCoreWebView2Controller(window_, created.get());
  }

  ~Popup() {
    *alive_ = nullptr;
    remove_all(removals_);
    if (controller_) controller_->Close();
    if (window_ != nullptr) {
      SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
      DestroyWindow(window_);
    }
  }

 private:
  void on_controller_created(ICoreWebView2Controller* controller) {
    controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
    if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) return;
    owner_.apply_settings(view_.get());
    fit();
    owner_.guard(view_.get(), removals_);
    listen(removals_, view_.get(), &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
           [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
             // Our origin is the launcher's own view's alone.
             if (own_origin_path(uri_of(args))) args->put_Cancel(TRUE);
             return S_OK;
           });
    listen(removals_, view_.get(), &ICoreWebView2::add_WindowCloseRequested,
           &ICoreWebView2::remove_WindowCloseRequested, [window = window_](ICoreWebView2*, IUnknown*) -> HRESULT {
             PostMessageW(window, WM_CLOSE, 0, 0);
             return S_OK;
           });
    view_->Navigate(address_.c_str());
  }

  void fit() {
    RECT bounds{};
    GetClientRect(window_, &bounds);
    if (controller_) controller_->put_Bounds(bounds);
  }

  // Minimised, the view is hidden so that it stops drawing; restored, shown and sized again.
  void resized(WPARAM kind) {
    const bool visible = kind != SIZE_MINIMIZED;
    if (controller_ && visible != visible_) {
      visible_ = visible;
      controller_->put_IsVisible(visible ? TRUE : FALSE);
    }
    if (visible) fit();
  }

  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      SetWindowLongPtrW(window, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
    }
    auto* popup = reinterpret_cast<Popup*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (popup != nullptr) {
      if (message == WM_SIZE) popup->resized(wparam);
      if ((message == WM_MOVE || message == WM_MOVING) && popup->controller_) {
        popup->controller_->NotifyParentWindowPositionChanged();
      }
      if (message == WM_DESTROY) {
        // The user closed it: the popup goes, and with it this window's last use of `popup`.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        popup->window_ = nullptr;
        popup->owner_.close_popup(popup);
        return 0;
      }
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  PageView& owner_;
  std::wstring address_;
  HWND window_ = nullptr;
  std::shared_ptr<Popup*> alive_ = std::make_shared<Popup*>(this);
  bool visible_ = true;
  ComPtr<ICoreWebView2Controller> controller_;
  ComPtr<ICoreWebView2> view_;
  Removals removals_;
};

PageView::PageView(HWND window, const WindowSettings& settings, std::string head_scripts,
                   std::string transport_script, Hooks hooks)
    : window_(window),
      files_(settings.page_files),
      background_(settings.background),
      head_scripts_(std::move(head_scripts)),
      transport_script_(std::move(transport_script)),
      hooks_(std::move(hooks)),
      alive_(std::make_shared<PageView*>(this)) {}

PageView::~PageView() { close(); }

void PageView::close() {
  *alive_ = nullptr;
  popups_.clear();
  remove_all(removals_);
  if (controller_) controller_->Close();
  controller_.reset();
  view_.reset();
  environment_.reset();
}

void PageView::create(const LocatedRuntime& runtime, const std::wstring& profile_folder) {
  const HRESULT started = create_environment(
      runtime, profile_folder,
      [this, alive = std::weak_ptr<PageView*>(alive_)](HRESULT result, ComPtr<ICoreWebView2Environment> environment) {
        const auto self = alive.lock();
        if (!self || !*self) return;
        if (FAILED(result) || !environment) {
          state_ = State::failed;
          return;
        }
        environment_ = std::move(environment);
        auto created = make_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            [this, alive](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
              const auto self = alive.lock();
              if (!self || !*self) return S_OK;
              if (FAILED(result) || controller == nullptr) {
                state_ = State::failed;
              } else {
                on_controller_created(controller);
              }
              return S_OK;
            });
        if (FAILED(environment_->CreateCoreWebView2Controller(window_, created.get()))) state_ = State::failed;
      });
  if (FAILED(started)) state_ = State::failed;
}

void PageView::on_controller_created(ICoreWebView2Controller* controller) {
  controller_ = ComPtr<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller_->get_CoreWebView2(view_.put())) || !view_) {
    state_ = State::failed;
    return;
  }
  apply_settings(view_.get());
  apply_background(controller_.get());
  fit_to_window();

  // The page's files, for this view only: a pop-up's requests for our origin are never answered.
  view_->AddWebResourceRequestedFilter(kPageRequestFilter.data(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  listen(removals_, view_.get(), &ICoreWebView2::add_WebResourceRequested, &ICoreWebView2::remove_WebResourceRequested,
         [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
           return answer_page_request(args);
         });

  // Calls: only from the top document (child frames have an event of their own, never subscribed)
  // and only from our origin; the dispatcher then drops whatever lacks the secret.
  listen(removals_, view_.get(), &ICoreWebView2::add_WebMessageReceived, &ICoreWebView2::remove_WebMessageReceived,
         [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
           CoTaskString source;
           if (FAILED(args->get_Source(source.put())) || !own_origin_path(to_utf8(source.get()))) return S_OK;
           CoTaskString text;
           if (FAILED(args->TryGetWebMessageAsString(text.put()))) return S_OK;  // not a string
           hooks_.message_received(to_utf8(text.get()));
           return S_OK;
         });

  // The launcher's page never gives way to another: a navigation of this view to any other
  // address is cancelled before it starts and shown in a pop-up instead.
  listen(removals_, view_.get(), &ICoreWebView2::add_NavigationStarting, &ICoreWebView2::remove_NavigationStarting,
         [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
           CoTaskString uri;
           if (FAILED(args->get_Uri(uri.put())) || own_origin_path(to_utf8(uri.get()))) return S_OK;
           args->put_Cancel(TRUE);
           open_elsewhere(uri.get());
           return S_OK;
         });
  listen(removals_, view_.get(), &ICoreWebView2::add_NavigationCompleted, &ICoreWebView2::remove_NavigationCompleted,
         [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
           if (!first_navigation_done_) {
             first_navigation_done_ = true;
             hooks_.first_navigation_completed();
             return S_OK;
           }
           // Any later load of our own page is a reload: a navigation anywhere else never
           // starts here, and one that was cancelled does not succeed.
           BOOL success = FALSE;
           CoTaskString source;
           if (SUCCEEDED(args->get_IsSuccess(&success)) && success && view_ && SUCCEEDED(view_->get_Source(source.put())) &&
               own_origin_path(to_utf8(source.get()))) {
             hooks_.page_reloaded();
           }
           return S_OK;
         });
  listen(removals_, view_.get(), &ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
         [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
           COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
           if (SUCCEEDED(args->get_ProcessFailedKind(&kind))) on_process_failed(kind);
           return S_OK;
         });
  guard(view_.get(), removals_);

  // The transport must be there before the page's first document is: the runtime takes a script
  // for new documents only when this call completes, on a later message, and a document created
  // before that runs without it. So the view is ready, and the page is loaded, from the
  // completion.
  auto added = make_handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
      [this, alive = std::weak_ptr<PageView*>(alive_)](HRESULT result, LPCWSTR) -> HRESULT {
        const auto self = alive.lock();
        if (!self || !*self || state_ != State::creating) return S_OK;
        if (FAILED(result)) log::error("the web view did not take the bridge's transport script: " + error_text(result));
        state_ = SUCCEEDED(result) ? State::ready : State::failed;
        return S_OK;
      });
  if (const HRESULT started = view_->AddScriptToExecuteOnDocumentCreated(to_wide(transport_script_).c_str(), added.get());
      FAILED(started)) {
    log::error("the web view did not take the bridge's transport script: " + error_text(started));
    state_ = State::failed;
  }
}

void PageView::on_process_failed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      hooks_.browser_process_failed();
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      // The browser lives on, and the runtime has put an error page in the page's place: the page
      // is loaded again, and then told where the service stands (page_reloaded).
      log::warning("the page's process ended; loading the page again");
      unresponsive_reports_ = 0;
      if (view_) view_->Reload();
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: {
      const auto now = std::chrono::steady_clock::now();
      if (unresponsive_reports_ > 0 && now - last_unresponsive_report_ > kUnresponsiveReportGap) unresponsive_reports_ = 0;
      last_unresponsive_report_ = now;
      if (++unresponsive_reports_ < kUnresponsiveReportsBeforeReload) return;
      log::warning("the page's process has not answered for " + std::to_string(unresponsive_reports_) +
                   " reports in a row; loading the page again");
      unresponsive_reports_ = 0;
      if (view_) view_->Reload();
      return;
    }
    default:
      // The runtime recreates the other processes by itself, and a frame's process holds no frame
      // of the launcher's page.
      return;
  }
}

void PageView::apply_settings(ICoreWebView2* view) const {
  ComPtr<ICoreWebView2Settings> settings;
  if (FAILED(view->get_Settings(settings.put())) || !settings) return;
  settings->put_AreDefaultContextMenusEnabled(FALSE);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->put_IsStatusBarEnabled(FALSE);
  // Newer settings, each skipped by a runtime too old to have it.
  if (auto settings3 = settings.query<ICoreWebView2Settings3>()) settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  if (auto settings6 = settings.query<ICoreWebView2Settings6>()) settings6->put_IsSwipeNavigationEnabled(FALSE);
  if (auto settings8 = settings.query<ICoreWebView2Settings8>()) settings8->put_IsReputationCheckingRequired(FALSE);
}

void PageView::apply_background(ICoreWebView2Controller* controller) const {
  auto controller2 = ComPtr<ICoreWebView2Controller>::share(controller).query<ICoreWebView2Controller2>();
  if (!controller2) return;
  // WebView2 takes only alpha 0 (transparent) or 255: any other alpha paints opaque.
  controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{
      .A = static_cast<BYTE>(background_.alpha == 0 ? 0 : 255),
      .R = background_.red,
      .G = background_.green,
      .B = background_.blue,
  });
}

void PageView::guard(ICoreWebView2* view, Removals& removals) {
  // The launcher saves nothing a page offers. A runtime without download events (older than the
  // SDK that brought ICoreWebView2_4) shows its own download prompt instead: see
  // docs/windows-port.md.
  if (auto view4 = ComPtr<ICoreWebView2>::share(view).query<ICoreWebView2_4>()) {
    listen(removals, view4.get(), &ICoreWebView2_4::add_DownloadStarting, &ICoreWebView2_4::remove_DownloadStarting,
           [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
             args->put_Cancel(TRUE);
             return S_OK;
           });
  }
  // A new window is a pop-up of ours, unrelated to the page that asked (links in news are
  // noopener anyway): WebView2's own pop-up would raise no events we could guard.
  listen(removals, view, &ICoreWebView2::add_NewWindowRequested, &ICoreWebView2::remove_NewWindowRequested,
         [this](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
           args->put_Handled(TRUE);
           CoTaskString uri;
           if (SUCCEEDED(args->get_Uri(uri.put()))) open_elsewhere(uri.get());
           return S_OK;
         });
}

HRESULT PageView::answer_page_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
  CoTaskString uri;
  CoTaskString method;
  request->get_Uri(uri.put());
  request->get_Method(method.put());
  // Whatever the filter let through that is not exactly our origin is answered too, with nothing.
  const std::string address = to_utf8(uri.get());
  const auto path = own_origin_path(address);
  const std::string method_text = to_utf8(method.get());
  const PageResponse answer = path ? serve_page_file(files_, method_text.empty() ? "GET" : method_text, *path,
                                                     head_scripts_)
                                   : PageResponse{.status = 404};

  const std::string_view body = answer.body();
  auto stream = ComPtr<IStream>::adopt(
      SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()), static_cast<UINT>(body.size())));
  if (!stream) return E_OUTOFMEMORY;
  std::wstring headers =
      L"Content-Type: " + to_wide(answer.content_type.empty() ? kEmptyBodyType : std::string_view(answer.content_type));
  if (!answer.content_security_policy.empty()) {
    headers += L"\r\nContent-Security-Policy: " + to_wide(answer.content_security_policy);
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  if (FAILED(environment_->CreateWebResourceResponse(stream.get(), answer.status, reason_phrase(answer.status),
                                                     headers.c_str(), response.put()))) {
    return S_OK;
  }
  args->put_Response(response.get());
  return S_OK;
}

void PageView::load_page() {
  if (view_) view_->Navigate(kPageAddress.data());
}

void PageView::fit_to_window() {
  if (!controller_) return;
  RECT bounds{};
  GetClientRect(window_, &bounds);
  controller_->put_Bounds(bounds);
}

void PageView::window_shown() {
  if (!controller_) return;
  controller_->put_IsVisible(FALSE);
  controller_->put_IsVisible(TRUE);
  visible_ = true;
  fit_to_window();
}

void PageView::set_visible(bool visible) {
  if (!controller_ || visible == visible_) return;
  visible_ = visible;
  controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void PageView::window_moved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

void PageView::deliver(std::string_view batch) {
  if (!view_) return;
  view_->ExecuteScript(to_wide(bridge::webview2::delivery_script(batch)).c_str(), nullptr);
}

void PageView::open_elsewhere(const std::wstring& address) {
  if (address.empty() || own_origin_path(to_utf8(address)) || !environment_) return;
  popups_.push_back(std::make_unique<Popup>(*this, address));
}

void PageView::close_popup(Popup* popup) {
  const auto found = std::find_if(popups_.begin(), popups_.end(), [popup](const auto& held) { return held.get() == popup; });
  if (found != popups_.end()) popups_.erase(found);
}

}  // namespace duskmire::shell::win
