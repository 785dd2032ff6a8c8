// duskmire-bench-window: what the launcher's window costs the player's machine, against a bare
// WebKitGTK window (duskmire-bench-bare-window) measured in the same run.
//
//   duskmire-bench-window --launcher PATH --bare PATH --portal-base URL --nginx PATH
//                         --manifest-tool PATH [--curl PATH] [--work DIR] [--idle-seconds S]
//                         [--start-rounds N] [--files N] [--download-rounds N]
//
// Needs an X display (make bench runs it under Xvfb). The launcher is the real executable, built
// against `--portal-base`; this program plays that portal on 127.0.0.1 and serves the client files
// from a loopback nginx. Figures:
//   - start to visible window: from the start of the process to the window being mapped;
//   - idle CPU of every process of the window (the program and its WebKit processes) over S
//     seconds, the window focused and the pointer resting outside it, once on the first screen with
//     the gift button and once with the gift dialog open over it;
//   - resident memory of those processes once the first screen has settled;
//   - the update download as the player sees it: a real click on UPDATE, then until the last of N
//     small files has been renamed into place, against the curl command line fetching the same
//     files one after another on one connection.
#include <httplib.h>  // before Xlib, whose macros (Success, Status) would clash with it
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.hpp"
#include "loopback/exclusive_port.hpp"
#include "tools/demo_portal/demo_content.hpp"

namespace fs = std::filesystem;
using namespace duskmire::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUsage =
    "usage: duskmire-bench-window --launcher PATH --bare PATH --portal-base URL --nginx PATH\n"
    "                             --manifest-tool PATH [--curl PATH] [--work DIR] [--idle-seconds S]\n"
    "                             [--start-rounds N] [--files N] [--download-rounds N]";

constexpr int kWidth = 1100;
constexpr int kHeight = 820;
constexpr double kIdleTargetPercent = 5.0;

// Process groups of the windows this run has started, ended when the run gives up.
std::set<pid_t> running_windows;

[[noreturn]] void fail(const std::string& message) {
  for (const pid_t group : running_windows) ::kill(-group, SIGKILL);
  die(message);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Processes: the tree under a window's program, its CPU time and resident memory, from /proc.

struct ProcessInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  long long cpu_ticks = 0;  // user + system
};

std::optional<ProcessInfo> read_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.name = text.substr(open + 1, close - open - 1);
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> values;
  for (std::string field; fields >> field;) values.push_back(field);
  if (values.size() < 13) return std::nullopt;
  info.parent = std::stoi(values[1]);
  info.cpu_ticks = std::stoll(values[11]) + std::stoll(values[12]);
  return info;
}

// The program and every process below it (WebKit's web and network processes).
std::vector<ProcessInfo> process_tree(pid_t root) {
  std::vector<ProcessInfo> all;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto info = read_process(std::stoi(name))) all.push_back(*info);
  }
  std::vector<ProcessInfo> tree;
  std::set<pid_t> members{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& info : all) {
      if (!members.contains(info.pid) && members.contains(info.parent)) {
        members.insert(info.pid);
        grew = true;
      }
    }
  }
  for (const auto& info : all) {
    if (members.contains(info.pid)) tree.push_back(info);
  }
  return tree;
}

std::uint64_t resident_bytes_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct CpuFigure {
  double percent = 0;                              // of one core, all processes
  std::vector<std::pair<std::string, double>> by_process;
};

// CPU time the tree spends over `seconds`, as a share of one core.
CpuFigure measure_cpu(pid_t root, double seconds, const std::function<void(double)>& wait) {
  const auto before = process_tree(root);
  const auto start = Clock::now();
  wait(seconds);
  const double elapsed = seconds_since(start);
  const double ticks_per_second = static_cast<double>(sysconf(_SC_CLK_TCK));
  CpuFigure figure;
  for (const auto& was : before) {
    const auto now = read_process(was.pid);
    if (!now || now->name != was.name) continue;
    const double percent = 100.0 * static_cast<double>(now->cpu_ticks - was.cpu_ticks) / ticks_per_second / elapsed;
    figure.percent += percent;
    figure.by_process.emplace_back(was.name, percent);
  }
  return figure;
}

struct MemoryFigure {
  double mib = 0;
  std::vector<std::pair<std::string, double>> by_process;
};

MemoryFigure measure_memory(pid_t root) {
  MemoryFigure figure;
  for (const auto& info : process_tree(root)) {
    const double mib = static_cast<double>(resident_bytes_of(info.pid)) / (1 << 20);
    figure.mib += mib;
    figure.by_process.emplace_back(info.name, mib);
  }
  return figure;
}

template <typename Parts>
std::string parts_text(const Parts& parts, const char* unit) {
  std::string text;
  for (const auto& [name, value] : parts) {
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.1f%s", text.empty() ? "" : ", ", name.c_str(), value, unit);
    text += part;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// The X display: when a window is mapped, what it shows, and input as a player gives it.

class XDisplaySession {
 public:
  XDisplaySession() : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) {
      std::fprintf(stderr, "bench: no X display (run under xvfb-run); skipped\n");
      std::exit(77);  // what the test runner counts as skipped
    }
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XFlush(display_);
  }
  ~XDisplaySession() { XCloseDisplay(display_); }
  XDisplaySession(const XDisplaySession&) = delete;
  XDisplaySession& operator=(const XDisplaySession&) = delete;

  // Forgets the notifications so far, so that the next wait sees only what happens after.
  void drain() {
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
    }
  }

  // The first top-level window titled `title` mapped from now on; nothing by the deadline.
  std::optional<Window> wait_for_map(const std::string& title, Clock::time_point deadline) {
    const int fd = ConnectionNumber(display_);
    while (Clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != MapNotify) continue;
        char* name = nullptr;
        const bool match = XFetchName(display_, event.xmap.window, &name) != 0 && name != nullptr && title == name;
        if (name != nullptr) XFree(name);
        if (match) return event.xmap.window;
      }
      pollfd waiting{fd, POLLIN, 0};
      ::poll(&waiting, 1, 20);
    }
    return std::nullopt;
  }

  // The server's notifications are read as they come, also while a measurement waits: a client
  // that leaves them unread can hold up the server's other clients.
  void keep_reading(double seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < until) {
      drain();
      pollfd waiting{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&waiting, 1, 50);
    }
  }

  void focus(Window window) {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  // The window's pixels as 0xRRGGBB, row by row, as ImageMagick's import reads them: the web
  // view's picture is composed into the window in ways a plain XGetImage here did not see.
  std::vector<std::uint32_t> pixels(Window window) {
    drain();
    const std::string command = "import -window " + std::to_string(window) + " -depth 8 rgb:- 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) fail("cannot run import");
    std::vector<unsigned char> bytes(static_cast<std::size_t>(kWidth) * kHeight * 3);
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), pipe);
    pclose(pipe);
    if (got != bytes.size()) fail("import gave " + std::to_string(got) + " bytes of the window's picture");
    std::vector<std::uint32_t> result(static_cast<std::size_t>(kWidth) * kHeight);
    for (std::size_t i = 0; i < result.size(); ++i) {
      result[i] = (std::uint32_t{bytes[3 * i]} << 16) | (std::uint32_t{bytes[3 * i + 1]} << 8) | bytes[3 * i + 2];
    }
    return result;
  }

 private:
  ::Display* display_;
};

double mean_brightness(const std::vector<std::uint32_t>& pixels) {
  double sum = 0;
  for (const auto pixel : pixels) sum += ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF);
  return sum / (3.0 * static_cast<double>(pixels.size()));
}

void xdotool(const std::string& arguments) {
  if (std::system(("xdotool " + arguments + " >/dev/null 2>&1").c_str()) != 0) fail("xdotool " + arguments + " failed");
}

// The pointer rests outside the window, where it lights up nothing, but the window keeps the focus.
void rest_pointer() { xdotool("mousemove 0 0"); }

void click(Window window, int x, int y) {
  xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
          " click 1");
}

// ---------------------------------------------------------------------------------------------
// A started window program: its own process group, its own profile, ended by the destructor.

class WindowProgram {
 public:
  WindowProgram(XDisplaySession& display, const std::vector<std::string>& command, const fs::path& folder,
                const std::string& title) {
    fs::create_directories(folder / "home");
    // Everything the child needs is made before fork: this process has threads (the portal), so
    // the child may only make async-signal-safe calls until it runs the program.
    // A profile of its own in the folder; the user's cache folder stays, because the software
    // renderer keeps its compiled shaders there: without them every start compiles for seconds,
    // which a player meets once after installing, not each time.
    std::vector<std::string> environment{"XDG_DATA_HOME=" + (folder / "home" / "data").string()};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string_view text(*variable);
      if (!text.starts_with("XDG_DATA_HOME=")) environment.emplace_back(text);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    const std::string log = (folder / "output.log").string();
    const std::string directory = folder.string();

    display.drain();
    std::fflush(nullptr);  // or the child would print what is still buffered a second time
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (output < 0 || chdir(directory.c_str()) != 0) _exit(126);
      dup2(output, STDOUT_FILENO);
      dup2(output, STDERR_FILENO);
      // None of this process's sockets may live on in the window's: a portal connection the
      // portal has closed would stay open for the launcher, which would wait on it for an answer.
      close_range(3, ~0U, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    setpgid(pid_, pid_);
    running_windows.insert(pid_);
    const auto window = display.wait_for_map(title, started_ + std::chrono::seconds(60));
    if (!window) fail("the window \"" + title + "\" of " + command[0] + " did not show within 60 s");
    window_ = *window;
    start_seconds_ = seconds_since(started_);
  }
  ~WindowProgram() {
    running_windows.erase(pid_);
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  pid_t pid() const { return pid_; }
  Window window() const { return window_; }
  double start_seconds() const { return start_seconds_; }

 private:
  pid_t pid_ = -1;
  Window window_ = 0;
  Clock::time_point started_;
  double start_seconds_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The portal the launcher was built against, on 127.0.0.1, noting which of its pages were asked for.

class Portal {
 public:
  Portal(int port, std::string manifest) : manifest_(std::move(manifest)) {
    const std::string api = "/launcher_web_api/";
    const auto answer = [this](const std::string& name, std::string body) {
      return [this, name, body = std::move(body)](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "application/json; charset=utf-8");
        std::lock_guard lock(mutex_);
        asked_.insert(name);
        changed_.notify_all();
      };
    };
    // A web server sends a small reply at once; without this the stand-in holds the body back
    // for the client's delayed acknowledgement of its headers, 40 ms that no real portal costs.
    server_.set_tcp_nodelay(true);
    server_.Get(api + "updater.php", answer("updater", manifest_));
    server_.Get(api + "news.php", answer("news", duskmire::demo::news_reply()));
    server_.Get(api + "status.php", answer("status", duskmire::demo::status_reply()));
    // The launcher is built for this port: a port that another server holds would hand it the
    // other server's replies, so the benchmark does not run at all.
    duskmire::use_exclusive_port(server_);
    if (!server_.bind_to_port("127.0.0.1", port)) {
      fail("cannot listen on 127.0.0.1:" + std::to_string(port) +
           ": the port is taken (another portal, or another checkout's benchmark? DUSKMIRE_BENCH_PORTAL_PORT picks another)");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Portal() {
    server_.stop();
    thread_.join();
  }

  void forget() {
    std::lock_guard lock(mutex_);
    asked_.clear();
  }

  // Until the first screen's three requests (news, status, the check's manifest) have been answered.
  void wait_for_first_screen() {
    std::unique_lock lock(mutex_);
    const bool all = changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return asked_.contains("news") && asked_.contains("status") && asked_.contains("updater");
    });
    if (!all) {
      std::string seen;
      for (const auto& name : asked_) seen += " " + name;
      fail("the launcher did not ask for news, status and manifest within 60 s; it asked for:" + seen);
    }
  }

 private:
  std::string manifest_;
  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> asked_;
};

int port_of(const std::string& base) {
  const auto colon = base.rfind(':');
  if (!base.starts_with("http://127.0.0.1:") || colon == std::string::npos) {
    fail("the launcher's portal must be http://127.0.0.1:PORT for this benchmark, not " + base);
  }
  return std::stoi(base.substr(colon + 1));
}

// ---------------------------------------------------------------------------------------------
// The client for the download: many small files of varied sizes, the same bytes every run.

std::vector<std::string> write_small_client(const fs::path& folder, int count) {
  std::vector<std::string> keys;
  fs::remove_all(folder);
  fs::create_directories(folder / "data");
  std::uint32_t state = 0x9E3779B9u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "data/part%04d.bin", i);
    const std::size_t size = 1024 + next() % (22 * 1024);  // 1 to 23 KiB, about 12 KiB on average
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(next());
    std::ofstream(folder / name, std::ios::binary) << bytes;
    keys.emplace_back(name);
  }
  return keys;
}

// Counts files renamed or written into a folder, as they arrive.
class ArrivalWatch {
 public:
  explicit ArrivalWatch(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
      fail("cannot watch " + folder.string());
    }
  }
  ~ArrivalWatch() { ::close(fd_); }
  ArrivalWatch(const ArrivalWatch&) = delete;
  ArrivalWatch& operator=(const ArrivalWatch&) = delete;

  // When the `count`-th distinct file whose name does not begin with `skip_prefix` arrived.
  std::optional<Clock::time_point> wait_for(std::size_t count, const std::string& skip_prefix,
                                            Clock::time_point deadline) {
    std::set<std::string> arrived;
    alignas(inotify_event) char buffer[64 * 1024];
    while (Clock::now() < deadline) {
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) <= 0) continue;
      const auto now = Clock::now();
      const ssize_t length = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0) continue;
        const std::string name = event->name;
        if (!name.starts_with(skip_prefix)) arrived.insert(name);
      }
      if (arrived.size() >= count) return now;
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------------------------

struct Options {
  std::string launcher, bare, portal_base, nginx, manifest_tool, curl = "/usr/bin/curl";
  fs::path work = "build/bench-data/window";
  double idle_seconds = 10;
  int start_rounds = 3;
  int files = 500;
  int download_rounds = 3;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(kUsage);
      return argv[++i];
    };
    if (arg == "--launcher") options.launcher = value();
    else if (arg == "--bare") options.bare = value();
    else if (arg == "--portal-base") options.portal_base = value();
    else if (arg == "--nginx") options.nginx = value();
    else if (arg == "--manifest-tool") options.manifest_tool = value();
    else if (arg == "--curl") options.curl = value();
    else if (arg == "--work") options.work = value();
    else if (arg == "--idle-seconds") options.idle_seconds = std::stod(value());
    else if (arg == "--start-rounds") options.start_rounds = std::stoi(value());
    else if (arg == "--files") options.files = std::stoi(value());
    else if (arg == "--download-rounds") options.download_rounds = std::stoi(value());
    else fail(kUsage);
  }
  if (options.launcher.empty() || options.bare.empty() || options.portal_base.empty() || options.nginx.empty() ||
      options.manifest_tool.empty()) {
    fail(kUsage);
  }
  // The windows run in folders of their own.
  options.launcher = fs::absolute(options.launcher).string();
  options.bare = fs::absolute(options.bare).string();
  return options;
}

void print_cpu(const std::string& label, const CpuFigure& figure, bool with_target) {
  char line[160];
  std::snprintf(line, sizeof line, "%.1f %% of one core", figure.percent);
  std::string detail = parts_text(figure.by_process, " %");
  if (with_target) {
    detail += figure.percent <= kIdleTargetPercent ? "; target <= 5 %: met" : "; target <= 5 %: MISSED";
  }
  std::printf("  %-52s %-18s (%s)\n", label.c_str(), line, detail.c_str());
  std::fflush(stdout);
}

void print_memory(const std::string& label, const MemoryFigure& figure) {
  char line[64];
  std::snprintf(line, sizeof line, "%.0f MiB", figure.mib);
  std::printf("  %-52s %-18s (%s)\n", label.c_str(), line, parts_text(figure.by_process, " MiB").c_str());
  std::fflush(stdout);
}

// The gift button is the largest thing on the first screen that changes by itself (its pulse; the
// online dot is the other): the middle of what differs between pictures taken over a second.
std::optional<std::pair<int, int>> find_pulsing_button(XDisplaySession& display, Window window) {
  const auto first = display.pixels(window);
  std::vector<bool> changed(first.size(), false);
  for (int shot = 0; shot < 8; ++shot) {
    display.keep_reading(0.15);
    const auto now = display.pixels(window);
    for (std::size_t i = 0; i < now.size(); ++i) {
      const auto a = first[i];
      const auto b = now[i];
      const int difference = std::max({std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF)),
                                       std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF)),
                                       std::abs(int(a & 0xFF) - int(b & 0xFF))});
      if (difference > 12) changed[i] = true;
    }
  }
  // The widest run of columns with changes is the button; the dot's glow is a short one.
  std::vector<int> per_column(kWidth, 0);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) per_column[x] += changed[static_cast<std::size_t>(y) * kWidth + x] ? 1 : 0;
  }
  int best_start = -1, best_length = 0;
  for (int x = 0; x < kWidth;) {
    if (per_column[x] == 0) {
      ++x;
      continue;
    }
    int end = x;
    while (end < kWidth && per_column[end] > 0) ++end;
    if (end - x > best_length) {
      best_start = x;
      best_length = end - x;
    }
    x = end;
  }
  if (best_length < 40) return std::nullopt;
  long long rows = 0, count = 0;
  for (int x = best_start; x < best_start + best_length; ++x) {
    for (int y = 0; y < kHeight; ++y) {
      if (changed[static_cast<std::size_t>(y) * kWidth + x]) {
        rows += y;
        ++count;
      }
    }
  }
  return std::make_pair(best_start + best_length / 2, static_cast<int>(rows / count));
}

// The UPDATE button's middle: the panel sits in the window's bottom right corner, held there by
// sizes that do not depend on the fonts (paddings, the panel's width, the button's line height).
std::pair<int, int> update_button_middle() {
  const int right = kWidth - 32 - 24 - 1;     // content padding, panel padding, border
  const int left = std::max(kWidth - 32 - 448, kWidth / 3) + 24 + 1;
  const int bottom = kHeight - 32 - 48 - 24 - 1;  // content padding, column padding, panel padding, border
  return {(left + right) / 2, bottom - 30};
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  XDisplaySession display;
  const fs::path work = fs::absolute(options.work);
  fs::remove_all(work);
  fs::create_directories(work);

  // The client files behind the launcher's UPDATE, and the curl configuration fetching the same.
  const fs::path site = work / "site";
  const auto keys = write_small_client(site / "files", options.files);
  fs::create_directories(site / "launcher_web_api");
  const Nginx server(options.nginx, site, work / "nginx");
  const std::string files_base = server.base() + "/files";
  if (!run_quietly({options.manifest_tool, (site / "files").string(), "--url", files_base, "-o",
                    (work / "updater.json").string()})) {
    fail("the manifest tool failed on " + (site / "files").string());
  }
  std::stringstream manifest;
  manifest << std::ifstream(work / "updater.json").rdbuf();
  Portal portal(port_of(options.portal_base), manifest.str());

  const fs::path curl_folder = work / "curl";
  {
    std::ofstream config(work / "curl.config");
    config << "silent\nshow-error\ncreate-dirs\n";
    for (const auto& key : keys) config << "url = \"" << files_base << "/" << key << "\"\noutput = \"" << (curl_folder / key).string() << "\"\n";
  }

  std::printf("Window: the launcher against a bare WebKitGTK window, %dx%d, on one X display (%s)\n", kWidth, kHeight,
              load_note().c_str());

  // Start to visible window, alternating the two so that a spell of load from elsewhere hits both.
  int round = 0;
  const auto start_launcher = [&](const std::string& name) {
    portal.forget();
    return std::make_unique<WindowProgram>(display, std::vector<std::string>{options.launcher}, work / name, "Duskmire");
  };
  const auto start_bare = [&](const std::string& name) {
    return std::make_unique<WindowProgram>(display, std::vector<std::string>{options.bare}, work / name, "bare");
  };
  // One start of each first, unmeasured, so that the renderer's shader cache is warm.
  start_launcher("warm-launcher");
  start_bare("warm-bare");
  const auto starts = interleaved_medians(options.start_rounds, {
      [&] { return start_launcher("start-" + std::to_string(round++))->start_seconds(); },
      [&] { return start_bare("start-" + std::to_string(round++))->start_seconds(); },
  });
  print_time("start to visible window: launcher", starts[0]);
  print_time("start to visible window: bare WebKitGTK window", starts[1]);
  print_ratio("ratio launcher / bare (start)", starts[0] / starts[1], 1.1);

  // Idle, memory and the dialog: each window settles for two seconds after it is shown (the
  // launcher after its first screen's replies have come), then is focused and left alone.
  const auto wait = [&](double seconds) { display.keep_reading(seconds); };
  const auto settle = [&](WindowProgram& program) {
    display.keep_reading(2);
    display.focus(program.window());
    rest_pointer();
    display.keep_reading(1);
  };
  CpuFigure bare_idle;
  MemoryFigure bare_memory;
  {
    auto bare = start_bare("bare");
    settle(*bare);
    bare_idle = measure_cpu(bare->pid(), options.idle_seconds, wait);
    bare_memory = measure_memory(bare->pid());
  }
  CpuFigure launcher_idle, dialog_idle;
  MemoryFigure launcher_memory;
  bool dialog_open = false;
  {
    auto launcher = start_launcher("launcher");
    portal.wait_for_first_screen();
    settle(*launcher);
    launcher_idle = measure_cpu(launcher->pid(), options.idle_seconds, wait);
    launcher_memory = measure_memory(launcher->pid());

    const double before = mean_brightness(display.pixels(launcher->window()));
    if (const auto gift = find_pulsing_button(display, launcher->window())) {
      click(launcher->window(), gift->first, gift->second);
      rest_pointer();
      // The dialog's dark overlay takes the light out of the whole window.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!dialog_open && Clock::now() < deadline) {
        dialog_open = mean_brightness(display.pixels(launcher->window())) < 0.6 * before;
        if (!dialog_open) display.keep_reading(0.1);
      }
    }
    if (dialog_open) {
      display.keep_reading(1);
      dialog_idle = measure_cpu(launcher->pid(), options.idle_seconds, wait);
    }
  }
  char idle_title[96];
  std::snprintf(idle_title, sizeof idle_title, "Idle CPU over %.0f s, window focused, pointer outside:", options.idle_seconds);
  std::printf("%s\n", idle_title);
  print_cpu("bare WebKitGTK window, static page", bare_idle, false);
  print_cpu("launcher, first screen with the gift button", launcher_idle, true);
  if (dialog_open) {
    print_cpu("launcher, gift dialog open", dialog_idle, true);
  } else {
    std::printf("  launcher, gift dialog open: not measured, the gift dialog could not be opened\n");
  }
  // A bare window's idle CPU is close to nothing, so its ratio says little; the target is absolute.
  print_ratio("ratio launcher / bare (idle CPU, first screen)", launcher_idle.percent / std::max(bare_idle.percent, 0.1));
  std::printf("Resident memory once shown and settled:\n");
  print_memory("bare WebKitGTK window, static page", bare_memory);
  print_memory("launcher, first screen", launcher_memory);
  print_ratio("ratio launcher / bare (resident memory)", launcher_memory.mib / bare_memory.mib, 1.0);

  // The download as the player sees it, against curl fetching the same files one after another.
  if (options.download_rounds > 0) {
    const auto [update_x, update_y] = update_button_middle();
    const auto through_window = [&] {
      const fs::path folder = work / ("download-" + std::to_string(round++));
      fs::create_directories(folder / "client_files" / "data");
      ArrivalWatch watch(folder / "client_files" / "data");
      auto launcher = start_launcher(folder.filename().string());
      portal.wait_for_first_screen();
      settle(*launcher);
      const auto clicked = Clock::now();
      click(launcher->window(), update_x, update_y);
      const auto done = watch.wait_for(keys.size(), ".duskmire-", clicked + std::chrono::seconds(300));
      if (!done) fail("the launcher did not write all " + std::to_string(keys.size()) + " files within 300 s of the click");
      return std::chrono::duration<double>(*done - clicked).count();
    };
    const auto with_curl = [&] {
      fs::remove_all(curl_folder);
      const double seconds = time_seconds([&] {
        if (!run_quietly({options.curl, "--config", (work / "curl.config").string()})) fail("curl failed");
      });
      return seconds;
    };
    std::printf("Update download of %zu small files from nginx on 127.0.0.1, median of %d rounds:\n", keys.size(),
                options.download_rounds);
    const auto times = interleaved_medians(options.download_rounds, {through_window, with_curl});
    print_time("launcher: click on UPDATE to the last file in place", times[0]);
    print_time("curl --config, one connection, one file after another", times[1]);
    print_ratio("ratio launcher / curl (time)", times[0] / times[1], 1.5);
  }
  fs::remove_all(work);
  return 0;
}
