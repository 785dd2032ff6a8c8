// The launcher: one App bound to the page, one window. Every setting here is fixed at build time.
#include <iostream>

#include "app/app.hpp"
#include "log/launcher_log.hpp"
#include "page/page_files.hpp"
#include "shell/shell.hpp"

int main() {
  using namespace duskmire;

  app::Endpoints endpoints = app::endpoints_for(DUSKMIRE_PORTAL_BASE);
  // Set at build time: then only manifests signed with the operator's key are taken.
  endpoints.manifest_key = DUSKMIRE_MANIFEST_KEY;
  app::App app(endpoints);

  shell::WindowSettings settings{
      .title = "Duskmire",
      .width = 1100,
      .height = 820,
      // Measured on the page: below 820 px the header has no room for the gift button's label
      // beside the online count, and below 600 px the news list holds fewer than two cards.
      .min_width = 820,
      .min_height = 600,
      .background = {.red = 27, .green = 38, .blue = 54, .alpha = 1},
      .page_files = page::files(),
      .bound_objects = {app.bind()},
      .startup = [&app](shell::Context& context) { app.startup(context); },
      .abandon_work = [&app] { app.abandon_work(); },
  };

  std::string keys = "unsigned updates";
  if (const auto parsed = update::ManifestKey::parse_list(endpoints.manifest_key)) {
    keys = "manifest keys";
    for (const auto& key : *parsed) keys += " " + key.fingerprint();
  }
  log::info(std::string("started, portal ") + log::address(DUSKMIRE_PORTAL_BASE) + ", " + keys + ", " +
            std::to_string(app::kDownloadStreams) + " files in flight");
  if (const auto error = shell::run(std::move(settings))) {
    // A windowed program on Windows has no standard error to read: the log keeps the line too.
    std::cerr << "Error: " << *error << '\n';
    log::error("start-up failed: " + *error);
  }
  return 0;
}
