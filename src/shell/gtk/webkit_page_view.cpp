#include "shell/gtk/webkit_page_view.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "bridge/transport_script.hpp"
#include "shell/page_server.hpp"

namespace duskmire::shell::gtk {
namespace {

constexpr const char* page_scheme = "app";
constexpr const char* message_channel = "duskmire";

// The executable's own file name, which names the web view's profile folder.
std::string executable_name() {
  std::array<char, 4096> buffer{};
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (length <= 0) return "duskmire";
  const std::string path(buffer.data(), static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

GObjectPtr<WebKitWebContext> make_web_context() {
  const std::string name = executable_name();
  g_autofree gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
  g_autofree gchar* cache_dir = g_build_filename(data_dir, "cache", nullptr);
  auto data_manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr));
  return GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(data_manager.get()));
}

// The page is drawn without WebKit's compositor. Most players' machines would composite on a
// software renderer (no GPU driver, a virtual machine, remote desktop), where every change of the
// page's slow pulse costs a whole recomposed window, and the compositor's GL stack keeps tens of
// MiB in the web process. Drawn directly, a change repaints only the area that changed. What
// only the compositor can draw is a backdrop filter; the page is told so (see below) and blurs
// the layers under a dialog instead.
void apply_rendering_policy(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

// Marks the page's root element before any of the page's own code runs.
constexpr const char* no_backdrop_filter_script =
    "document.documentElement.setAttribute('data-no-backdrop-filter', '');";

// Runs `source` in our own top frame before any of the page's code, and in no other document.
void add_page_start_script(WebKitUserContentManager* content, const char* source) {
  const std::string allow = std::string(page_origin) + "/*";
  const char* const allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

GdkRGBA to_gdk(Rgba colour) {
  // Any alpha but 0 paints opaque: a translucent web view would need a compositor we can't rely on.
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0,
                 colour.alpha == 0 ? 0.0 : 1.0};
}

// The path of a request for our origin ("app://main/x?y" gives "/x"), or nothing for any other.
std::optional<std::string_view> own_origin_path(std::string_view uri) {
  if (!uri.starts_with(page_origin)) return std::nullopt;
  std::string_view rest = uri.substr(page_origin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;  // app://mainframe/ is not ours
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

// Any address of our scheme, whatever its host: pop-ups get none of them.
bool is_own_scheme(std::string_view uri) {
  return uri.starts_with(page_scheme) && uri.substr(std::string_view(page_scheme).size()).starts_with(':');
}

// A reply WebKit would hand to its download machinery rather than show: one marked as an
// attachment, or of a type no view can display.
bool would_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
  if (disposition == nullptr) return false;
  std::string_view value(disposition);
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  return value.size() >= 10 && g_ascii_strncasecmp(value.data(), "attachment", 10) == 0;
}

// An address on the web, which a pop-up can show.
bool is_web_address(std::string_view uri) { return uri.starts_with("http://") || uri.starts_with("https://"); }

const char* requested_address(WebKitNavigationAction* action) {
  return webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
}

gboolean on_popup_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer) {
  // A reply the pop-up offers as a download ends in on_download_started.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const char* uri = requested_address(
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
  if (uri == nullptr || !is_own_scheme(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_popup_create(WebKitWebView* asking, WebKitNavigationAction* action, gpointer);

// Shows `address` in a window of its own. Pop-ups share the launcher's web context and settings
// but not its script channel: they have a content manager of their own with no message handler
// and no transport, so nothing in them can reach the service, and they may never load our origin.
// They are not related to the page that asked for them (links in news are noopener anyway):
// WebKit gives a related view its opener's content manager, whatever it is told.
void open_popup(WebKitWebView* asking, WebKitUserContentManager* popup_content, const char* address) {
  if (address == nullptr || is_own_scheme(address)) return;
  auto* popup = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(asking), "settings",
      webkit_web_view_get_settings(asking), "user-content-manager", popup_content, "is-controlled-by-automation",
      webkit_web_view_is_controlled_by_automation(asking), nullptr));
  g_signal_connect(popup, "decide-policy", G_CALLBACK(on_popup_decide_policy), nullptr);
  g_signal_connect(popup, "create", G_CALLBACK(on_popup_create), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(popup));
  g_signal_connect_swapped(popup, "close", G_CALLBACK(gtk_widget_destroy), window);
  webkit_web_view_load_uri(popup, address);
  gtk_widget_show_all(window);
}

// WebKitGTK opens nothing for target=_blank by itself. The window is ours, not the one WebKit
// asks for, so WebKit is given none.
GtkWidget* on_popup_create(WebKitWebView* asking, WebKitNavigationAction* action, gpointer) {
  open_popup(asking, webkit_web_view_get_user_content_manager(asking), requested_address(action));
  return nullptr;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The launcher saves nothing a page offers: the download ends before a destination is chosen,
  // so not a byte is written.
  webkit_download_cancel(download);
}

}  // namespace

PageView::PageView(const WindowSettings& settings, std::string head_scripts,
                   std::string transport_script, Hooks hooks)
    : files_(settings.page_files),
      head_scripts_(std::move(head_scripts)),
      hooks_(std::move(hooks)),
      context_(make_web_context()),
      content_(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())),
      popup_content_(GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new())) {
  webkit_web_context_register_uri_scheme(context_.get(), page_scheme, &PageView::on_page_request,
                                         this, nullptr);
  // Secure and CORS-enabled, not "local": module scripts load only from such origins.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);

  g_signal_connect(context_.get(), "download-started", G_CALLBACK(on_download_started), nullptr);

  g_signal_connect(content_.get(), (std::string("script-message-received::") + message_channel).c_str(),
                   G_CALLBACK(&PageView::on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content_.get(), message_channel);
  add_page_start_script(content_.get(), transport_script.c_str());
  add_page_start_script(content_.get(), no_backdrop_filter_script);

  gboolean automated = FALSE;
#ifdef DUSKMIRE_TEST_HOOKS
  // WebKitWebDriver starts the program it drives with this variable set. Test builds only: the
  // shipped launcher can never be driven.
  automated = g_getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
  if (automated) {
    webkit_web_context_set_automation_allowed(context_.get(), TRUE);
    g_signal_connect(context_.get(), "automation-started",
                     G_CALLBACK(&PageView::on_automation_started), this);
  }
#endif
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                       "user-content-manager", content_.get(),
                                       "is-controlled-by-automation", automated, nullptr));
  g_object_ref_sink(view_);

  WebKitSettings* view_settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(view_settings, FALSE);
#ifdef DUSKMIRE_TEST_HOOKS
  // Page errors show up in the test logs.
  webkit_settings_set_enable_write_console_messages_to_stdout(view_settings, TRUE);
#endif
  webkit_settings_set_enable_back_forward_navigation_gestures(view_settings, FALSE);
  apply_rendering_policy(view_settings);
  webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
  const GdkRGBA background = to_gdk(settings.background);
  webkit_web_view_set_background_color(view_, &background);

  g_signal_connect(view_, "context-menu", G_CALLBACK(&PageView::on_context_menu), this);
  g_signal_connect(view_, "create", G_CALLBACK(&PageView::on_create), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageView::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&PageView::on_web_process_terminated), this);
}

PageView::~PageView() {
  // No callback may reach this object once it is gone.
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(context_.get(), this);
  webkit_user_content_manager_unregister_script_message_handler(content_.get(), message_channel);
  g_object_unref(view_);
}

void PageView::load_page() {
  webkit_web_view_load_uri(view_, (std::string(page_origin) + "/").c_str());
}

void PageView::deliver(std::string_view batch) {
  const char* uri = webkit_web_view_get_uri(view_);
  if (uri == nullptr || !own_origin_path(uri)) return;
  // The origin of an app: address is opaque to scripts, so the document is told by its parts.
  const std::string script =
      bridge::delivery_script(batch, "location.protocol===\"app:\"&&location.host===\"main\"");
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void PageView::on_page_request(WebKitURISchemeRequest* request, gpointer self_pointer) {
  auto* self = static_cast<PageView*>(self_pointer);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (webkit_uri_scheme_request_get_web_view(request) != self->view_) {
    // Only the launcher's own view is served. A pop-up that reaches for our origin (a picture, a
    // script, a stylesheet, a fetch) gets a failed load, not even a 404 telling it what exists.
    GError* refused = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not served to this view");
    webkit_uri_scheme_request_finish_error(request, refused);
    g_error_free(refused);
    return;
  }
  const auto path = own_origin_path(webkit_uri_scheme_request_get_uri(request));
  const PageResponse answer =
      path ? serve_page_file(self->files_, method ? method : "GET", *path, self->head_scripts_)
           : PageResponse{.status = 404};

  const std::string_view body = answer.body();
  GBytes* bytes = answer.document.empty()
                      ? g_bytes_new_static(body.data(), body.size())  // carried in the executable
                      : g_bytes_new(body.data(), body.size());
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status), nullptr);
  if (!answer.content_security_policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes them
  }
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void PageView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                 gpointer self_pointer) {
  auto* self = static_cast<PageView*>(self_pointer);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree gchar* text = jsc_value_to_string(value);
  if (text != nullptr) self->hooks_.message_received(text);
}

void PageView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_pointer) {
  auto* self = static_cast<PageView*>(self_pointer);
  if (event == WEBKIT_LOAD_STARTED) self->own_document_committed_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    self->own_document_committed_ = uri != nullptr && own_origin_path(uri).has_value();
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (!self->first_load_done_) {
    self->first_load_done_ = true;
    self->hooks_.first_load_finished();
  } else if (self->own_document_committed_) {
    // Finished, so the new document's bridge script has run and can take what is delivered.
    self->hooks_.page_reloaded();
  }
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self_pointer) {
  auto* self = static_cast<PageView*>(self_pointer);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // A load that no network reply would answer (about:blank, a data: or blob: address, a local
    // file) is shown at once, with no reply to stop below. None of them is worth a pop-up, and
    // the launcher's page shows no frame of its own that would need one.
    const char* uri = requested_address(
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    if (uri == nullptr || own_origin_path(uri) || is_web_address(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  // A download is refused here rather than sent on to a pop-up, which would show an empty
  // window for it.
  if (would_download(response)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The launcher's page never gives way to another: the reply of a main-frame load of any other
  // address is never shown here, but in a pop-up. Nothing earlier can tell that load apart: while
  // it waits for its reply the view keeps our address, and the old document stays and works.
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response) || uri == nullptr ||
      own_origin_path(uri)) {
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  self->open_elsewhere(uri);
  return TRUE;
}

void PageView::open_elsewhere(const char* address) { open_popup(view_, popup_content_.get(), address); }

void PageView::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer self_pointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    // WebKit ended the page's process itself for growing past its memory limit, as the WebView2
    // runtime can end a page process: the page is loaded again and told where the service stands
    // (page_reloaded). A crash is the crash box's, as the browser process's is on Windows.
    webkit_web_view_reload(view);
    return;
  }
  static_cast<PageView*>(self_pointer)->hooks_.web_process_crashed();
}

GtkWidget* PageView::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self_pointer) {
  static_cast<PageView*>(self_pointer)->open_elsewhere(requested_address(action));
  return nullptr;
}

#ifdef DUSKMIRE_TEST_HOOKS
void PageView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                     gpointer self_pointer) {
  // The driver asks for a view to drive; it gets the launcher's own.
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                     return static_cast<PageView*>(self)->view_;
                   }),
                   self_pointer);
}
#endif

gboolean PageView::on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                   WebKitHitTestResult*, gpointer) {
  return TRUE;  // the launcher shows no context menu
}

}  // namespace duskmire::shell::gtk
