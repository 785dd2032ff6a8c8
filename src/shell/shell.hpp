// The window shell as the service and the entry point see it: a native window holding a web view
// that shows the page carried in the executable. Backends (src/shell/gtk/ today, WebView2 later)
// implement run(); nothing here names a toolkit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace duskmire::shell {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

// One file of the page's web root, carried in the executable. `path` is relative to the web root
// and uses "/" separators ("index.html", "assets/index-3f62.js").
struct PageFile {
  std::string_view path;
  std::string_view bytes;
};

// A method the page may call. Every parameter is a text; the bridge refuses calls whose argument
// count differs from `parameter_count` or whose arguments are neither strings nor null, so
// `invoke` always receives exactly `parameter_count` texts. Its result crosses as JSON.
struct BoundMethod {
  std::string name;
  std::size_t parameter_count = 0;
  std::function<nlohmann::json(std::vector<std::string> arguments)> invoke;
};

struct BoundObject {
  std::string name;
  std::vector<BoundMethod> methods;
};

// The handle the shell passes to the start-up hook; the service keeps it to talk back.
// Both operations are safe from any thread and return at once.
class Context {
 public:
  virtual ~Context() = default;
  // Queues a named event for the page behind every result and event queued before it.
  virtual void emit(std::string_view event, nlohmann::json values) = 0;
  // Moves the window to the centre of its monitor's work area, keeping its size.
  virtual void center_window() = 0;
};

struct WindowSettings {
  std::string title;
  int width = 0;   // outer size in pixels at 96 dpi
  int height = 0;
  // The smallest size the user can make the window, in the same pixels; 0 leaves it unbounded.
  int min_width = 0;
  int min_height = 0;
  Rgba background;
  std::span<const PageFile> page_files;
  std::vector<BoundObject> bound_objects;
  // Runs on a task of its own once the window and the web view exist.
  std::function<void(Context&)> startup;
  // Called once after the window has closed, before the shell waits for the calls still running:
  // the service makes its long work (transfers in flight) give up so that those calls end soon.
  std::function<void()> abandon_work;
};

// Blocks until the user closes the window. Returns the error's text when start-up fails.
[[nodiscard]] std::optional<std::string> run(WindowSettings settings);

}  // namespace duskmire::shell
