// The web view that shows the page: its own origin (app://main/) served from the carried files,
// the bridge's transport, and pop-up windows for links that ask for a new window and for any
// other address the page would otherwise be replaced by. No view saves a download.
// Window thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

namespace duskmire::shell::gtk {

inline constexpr std::string_view page_origin = "app://main";

class PageView {
 public:
  struct Hooks {
    std::function<void()> first_load_finished;
    // Our page has loaded again in the view (after a reload): whatever was delivered to the
    // document before it is gone.
    std::function<void()> page_reloaded;
    std::function<void()> web_process_crashed;
    std::function<void(std::string_view message)> message_received;
  };

  // `head_scripts` is placed first in the served document; `transport_script` is injected into
  // the top frame of the page's own origin only, so no other frame or site can post calls.
  PageView(const WindowSettings& settings, std::string head_scripts, std::string transport_script,
           Hooks hooks);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  void load_page();
  // Hands a batch of results and events to the page, if the page is what the view shows.
  void deliver(std::string_view batch);

 private:
  static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  // Shows `address` in a pop-up instead of this view.
  void open_elsewhere(const char* address);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer);

#ifdef DUSKMIRE_TEST_HOOKS
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
#endif

  std::span<const PageFile> files_;
  std::string head_scripts_;
  Hooks hooks_;
  bool first_load_done_ = false;
  bool own_document_committed_ = false;  // the load under way has committed a document of ours
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitUserContentManager> popup_content_;  // shared by every pop-up: no handler, no scripts
  WebKitWebView* view_ = nullptr;  // owned by the window it is packed into; we hold a ref too
};

}  // namespace duskmire::shell::gtk
