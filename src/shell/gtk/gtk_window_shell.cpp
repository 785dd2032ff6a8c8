// shell::run for GTK 3: the window, its message loop, the window-thread end of the bridge, and
// the message box for a crashed web process.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <utility>

#include "bridge/bridge_script.hpp"
#include "bridge/delivery_queue.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/transport_script.hpp"
#include "shell/gtk/gtk_runtime_platform.hpp"
#include "shell/gtk/webkit_page_view.hpp"
#include "shell/shell.hpp"

namespace duskmire::shell {
namespace gtk {
namespace {

// How long the calls still running may take to end once the window has closed. Most end well
// within it (an abandoned transfer fails as soon as libcurl next reports progress, and a download
// then removes its temporary file); the process does not wait for the rest.
constexpr std::chrono::milliseconds kTaskGraceAfterClose{400};

// Runs `work` on the window thread once `delay` has passed (zero: as soon as it is free). The
// closure is freed by GLib's destroy notify, also when the source is dropped unrun.
void invoke_on_window_thread(std::function<void()> work, std::chrono::milliseconds delay = {}) {
  const GSourceFunc run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto* closure = new std::function<void()>(std::move(work));
  const GDestroyNotify free_closure = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
  if (delay.count() <= 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, closure, free_closure);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run, closure, free_closure);
  }
}

class WindowShell final : public Context {
 public:
  explicit WindowShell(WindowSettings settings)
      : settings_(std::move(settings)),
        secret_(bridge::make_bridge_secret()),
        alive_(std::make_shared<WindowShell*>(this)),
        queue_([alive = std::weak_ptr<WindowShell*>(alive_)](std::chrono::milliseconds delay) {
          invoke_on_window_thread(
              [alive] {
                if (auto shell = alive.lock(); shell && *shell) (*shell)->drain_queue();
              },
              delay);
        }),
        dispatcher_(settings_.bound_objects, queue_, tasks_) {}

  ~WindowShell() override {
    *alive_ = nullptr;
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
  }

  std::optional<std::string> run() {
    create_window();
    page_view_ = std::make_unique<gtk::PageView>(
        settings_,
        bridge::script_element(bridge::bridge_script(dispatcher_.objects())),
        bridge::transport_script(secret_, "window.webkit.messageHandlers.duskmire"),
        gtk::PageView::Hooks{
            .first_load_finished = [this] { gtk_widget_show_all(window_); },
            // What was delivered to the document before went with it: the new one is told the
            // latest of each event (it runs the page's own start-up calls again by itself).
            .page_reloaded = [this] { queue_.push_replay(); },
            .web_process_crashed = [this] { report_web_process_crash(); },
            .message_received = [this](std::string_view text) { dispatcher_.receive(text, secret_); },
        });
    gtk_container_add(GTK_CONTAINER(window_), page_view_->widget());
    page_view_->load_page();

    if (settings_.startup) tasks_.start([this] { settings_.startup(*this); });

    gtk_main();

    // The window is gone: deliver nothing more, let long work give up, and wait for every task,
    // so that none outlives the objects it uses. Some work cannot be cut short (encoding a large
    // result, hashing one large file); rather than keep a process with no window alive for it,
    // the process ends at once, with the tasks in it.
    queue_.close();
    if (settings_.abandon_work) settings_.abandon_work();
    const int exit_status = web_process_crashed_ ? -1 : 0;
    if (!tasks_.join_until(std::chrono::steady_clock::now() + kTaskGraceAfterClose)) {
      std::_Exit(exit_status);
    }
    page_view_.reset();

    if (web_process_crashed_) std::exit(exit_status);
    return std::nullopt;
  }

  void emit(std::string_view event, nlohmann::json values) override {
    queue_.push_event(event, values);
  }

  void center_window() override {
    invoke_on_window_thread([alive = std::weak_ptr<WindowShell*>(alive_)] {
      if (auto shell = alive.lock(); shell && *shell) (*shell)->center_now();
    });
  }

 private:
  void create_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), settings_.width, settings_.height);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
    if (settings_.min_width > 0 || settings_.min_height > 0) {
      // Passed to the window manager as the window's minimum size; GTK also keeps its own
      // resizes of the window at or above it.
      GdkGeometry hints{};
      hints.min_width = settings_.min_width;
      hints.min_height = settings_.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    const auto& colour = settings_.background;
    const std::string css = "window { background-color: rgb(" + std::to_string(colour.red) + "," +
                            std::to_string(colour.green) + "," + std::to_string(colour.blue) +
                            "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* shell = static_cast<WindowShell*>(self);
                       shell->window_ = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }

  void center_now() {
    if (window_ == nullptr) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkWindow* native = gtk_widget_get_window(window_);
    GdkMonitor* monitor = native != nullptr ? gdk_display_get_monitor_at_window(display, native)
                                            : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle work_area{};
    gdk_monitor_get_workarea(monitor, &work_area);

    int width = settings_.width;
    int height = settings_.height;
    if (native != nullptr && gtk_widget_get_visible(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(native, &frame);
      width = frame.width;
      height = frame.height;
    }
    gtk_window_move(GTK_WINDOW(window_), work_area.x + (work_area.width - width) / 2,
                    work_area.y + (work_area.height - height) / 2);
  }

  void drain_queue() {
    const std::string batch = queue_.take_batch();
    if (!batch.empty() && page_view_) page_view_->deliver(batch);
  }

  void report_web_process_crash() {
    if (web_process_crashed_) return;
    web_process_crashed_ = true;
    GtkWidget* box = gtk_message_dialog_new(
        window_ != nullptr ? GTK_WINDOW(window_) : nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
        GTK_BUTTONS_OK, "%s",
        "The WebView2 process crashed and the application needs to be restarted.");
    gtk_window_set_title(GTK_WINDOW(box), "Error");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    if (window_ != nullptr) gtk_widget_destroy(window_);  // ends gtk_main through "destroy"
  }

  WindowSettings settings_;
  std::string secret_;
  std::shared_ptr<WindowShell*> alive_;  // cleared first on destruction; idle closures check it
  bridge::DeliveryQueue queue_;
  bridge::Dispatcher dispatcher_;
  bridge::TaskGroup tasks_;  // last, so it is joined before the queue and dispatcher go
  GtkWidget* window_ = nullptr;
  std::unique_ptr<gtk::PageView> page_view_;
  bool web_process_crashed_ = false;
};

}  // namespace
}  // namespace gtk

std::optional<std::string> run(WindowSettings settings) {
  // WebKit paints the page on the CPU. It would otherwise paint through GL, which on the software
  // renderer that most players without GPU drivers, in virtual machines or over remote desktop
  // get, costs about twice the time per picture, and on a real GPU gains nothing for a page of a
  // handful of boxes over one picture. WebKit takes this only from its environment, which its
  // web process inherits, so it is set here, before GTK or WebKit have started any thread that
  // could read the environment while it changes.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", TRUE);
  if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
  if (auto error = gtk::check_webkit_runtime()) return error;
  gtk_window_set_default_icon_name("duskmire");
  gtk::WindowShell shell(std::move(settings));
  return shell.run();
}

}  // namespace duskmire::shell
