/*
 * Answers the shared runtime check from the WebKitGTK library loaded in this process, and puts its
 * prompts to the user as GTK dialogs. check_webkit_runtime hands a platform object to
 * check_runtime and turns the result into an optional error text. The four installer steps share
 * one error, so each gives the same install instructions.
 */
#include "shell/gtk/gtk_runtime_platform.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace duskmire::shell::gtk {
namespace {

// Returned as a bare RuntimeError, which converts to the result type of the void steps and of the
// int one alike.
RuntimeError no_installer_error() {
  return RuntimeError{"No runtime installer can be fetched on Linux. Install the package " +
                      std::string(kWebKitGtkPackage) +
                      " (WebKitGTK 2.40 or newer) with the system's package manager, for "
                      "instance \"sudo apt install " +
                      std::string(kWebKitGtkPackage) + "\", then start the launcher again."};
}

}  // namespace

RuntimeResult<std::optional<std::string>> WebKitRuntimePlatform::installed_version() {
  // The library's run-time numbers, not the headers' we were built with: a system may carry an
  // older library than the build machine.
  return std::optional<std::string>(std::to_string(webkit_get_major_version()) + "." +
                                    std::to_string(webkit_get_minor_version()) + "." +
                                    std::to_string(webkit_get_micro_version()) + ".0");
}

MessageChoice WebKitRuntimePlatform::show_message(const MessagePrompt& prompt) {
  // The text goes in as an argument to "%s", so a percent sign in it is shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL,
      prompt.icon == MessageIcon::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_OTHER,
      prompt.buttons == MessageButtons::ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
      prompt.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), prompt.title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);

  // Blocks in a nested main loop until there is a response, and leaves the dialog to be destroyed
  // here.
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Cancel, the close button and Escape all mean no.
  return response == GTK_RESPONSE_OK ? MessageChoice::ok : MessageChoice::cancel;
}

RuntimeResult<void> WebKitRuntimePlatform::create_installer_file() { return no_installer_error(); }
RuntimeResult<void> WebKitRuntimePlatform::fetch_installer() { return no_installer_error(); }
RuntimeResult<int> WebKitRuntimePlatform::run_installer() { return no_installer_error(); }
RuntimeResult<void> WebKitRuntimePlatform::delete_installer() { return no_installer_error(); }

// The window shell's run() returns this text instead of creating its window; nullopt lets start-up
// go on.
std::optional<std::string> check_webkit_runtime() {
  WebKitRuntimePlatform platform;
  if (auto checked = check_runtime(platform, kWebKitGtkRequirement); !checked.ok()) {
    return checked.error().text;
  }
  return std::nullopt;
}

}  // namespace duskmire::shell::gtk
