// duskmire-bench-bare-window: the baseline the window benchmark measures the launcher against.
// A WebKitGTK web view with every setting at its default, in a window of the launcher's size,
// shown (as the launcher does) once the page's first load has finished.
//
//   duskmire-bench-bare-window [--html FILE] [--policy always|never] [--feature NAME]...
//
// Without --html it shows a small static page. It is deliberately not built on the launcher's
// shell: the point is what WebKitGTK costs by itself, so this file talks to GTK and WebKit
// directly. --policy (the hardware-acceleration policy) and --feature (a WebKit feature switched
// on by its identifier) weigh a rendering choice on a page of one's own, without the launcher.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* static_page =
    "<!doctype html><html><head><meta charset='utf-8'><title>bare</title></head>"
    "<body style='margin:0;background:#1a1c23;color:#fff;font-family:sans-serif'>"
    "<h1 style='margin:2rem'>A static page</h1><p style='margin:2rem'>Nothing moves here.</p>"
    "</body></html>";

void show_on_first_load(WebKitWebView*, WebKitLoadEvent event, gpointer window) {
  if (event == WEBKIT_LOAD_FINISHED) gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

int main(int argc, char** argv) {
  std::string html = static_page;
  std::string policy;
  std::vector<std::string> features;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--html" && i + 1 < argc) {
      std::ifstream in(argv[++i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "bare window: cannot read %s\n", argv[i]);
        return 1;
      }
      std::stringstream text;
      text << in.rdbuf();
      html = text.str();
    } else if (arg == "--feature" && i + 1 < argc) {
      features.push_back(argv[++i]);
    } else if (arg == "--policy" && i + 1 < argc) {
      policy = argv[++i];
    } else {
      std::fprintf(stderr, "usage: duskmire-bench-bare-window [--html FILE] [--policy always|never] [--feature NAME]...\n");
      return 2;
    }
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare window: cannot open the display\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 820);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  if (!policy.empty()) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        policy == "never" ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  {
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(all, i);
      for (const auto& name : features) {
        if (name == webkit_feature_get_identifier(feature)) webkit_settings_set_feature_enabled(settings, feature, TRUE);
      }
    }
    webkit_feature_list_unref(all);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(show_on_first_load), window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "about:blank");

  gtk_main();
  return 0;
}
