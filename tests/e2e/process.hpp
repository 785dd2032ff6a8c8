// Child processes and X11 helpers for the tests that drive real windows.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace duskmire::e2e {

// A file's whole text; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A started program; killed (with its process group) if the test ends before it does.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::filesystem::path& working_dir,
               const std::map<std::string, std::string>& environment,
               const std::filesystem::path& stderr_file,
               const std::vector<std::string>& arguments = {}) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      if (chdir(working_dir.c_str()) != 0) _exit(126);
      for (const auto& [name, value] : environment) {
        if (value.empty()) unsetenv(name.c_str());
        else setenv(name.c_str(), value.c_str(), 1);
      }
      if (FILE* err = std::freopen(stderr_file.c_str(), "w", stderr); err == nullptr) _exit(126);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0 && !exit_status_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // The exit status once the program has ended within `limit` (0: has it ended now?), else nothing.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_status_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// The id of the first visible window whose title is exactly `title`, waiting up to `limit`.
inline std::optional<std::string> wait_for_window(const std::string& title, int limit_seconds,
                                                  pid_t pid = 0) {
  const std::string filter = pid > 0 ? " --pid " + std::to_string(pid) : "";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto found =
        run_command("xdotool search --onlyvisible" + filter + " --name '^" + title + "$' 2>/dev/null");
    if (found.status == 0 && !found.output.empty()) {
      return found.output.substr(0, found.output.find('\n'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// For failure messages: the visible windows of `pid` (all when 0) with their titles.
inline std::string describe_windows(pid_t pid = 0) {
  const std::string filter = pid > 0 ? " --pid " + std::to_string(pid) : "";
  const auto found = run_command("xdotool search --onlyvisible" + filter + " --name '' 2>/dev/null");
  std::string seen;
  std::istringstream ids(found.output);
  for (std::string id; ids >> id;) {
    std::string name = run_command("xdotool getwindowname " + id + " 2>/dev/null").output;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    seen += (seen.empty() ? "" : ", ") + id + " \"" + name + "\"";
  }
  return "visible windows" + (pid > 0 ? " of process " + std::to_string(pid) : std::string()) +
         ": " + (seen.empty() ? "none" : seen);
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

inline Geometry window_geometry(const std::string& window) {
  Geometry geometry;
  const auto info = run_command("xwininfo -id " + window);
  const auto read = [&](const std::string& label) {
    const auto at = info.output.find(label);
    return at == std::string::npos ? -1 : std::stoi(info.output.substr(at + label.size()));
  };
  geometry.x = read("Absolute upper-left X:");
  geometry.y = read("Absolute upper-left Y:");
  geometry.width = read("Width:");
  geometry.height = read("Height:");
  return geometry;
}

inline Geometry screen_geometry() {
  const auto info = run_command("xwininfo -root");
  Geometry geometry;
  const auto read = [&](const std::string& label) {
    const auto at = info.output.find(label);
    return at == std::string::npos ? -1 : std::stoi(info.output.substr(at + label.size()));
  };
  geometry.width = read("Width:");
  geometry.height = read("Height:");
  return geometry;
}


// What the X server shows now, in short: how many colours and a signature of the pixels.
struct Picture {
  int colours = 0;
  std::string signature;
};

inline Picture read_screen(const std::string& window = "root") {
  const auto read = run_command("import -window " + window + " -format '%k %#' info: 2>/dev/null");
  Picture picture;
  std::istringstream(read.output) >> picture.colours >> picture.signature;
  return picture;
}

// What the X server shows, saved once it is drawn and holds still: the web view paints a moment
// after the document changes, so the screen is read until it shows at least `min_colours` colours
// (a launcher page, not a bare background) and two readings in a row agree. Waits up to 60 s;
// after that the last picture is kept and the log says so, since no test rests on it.
inline void save_screenshot(const std::string& name, int min_colours = 64) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Picture previous = read_screen();
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Picture now = read_screen();
    settled = now.colours >= min_colours && !now.signature.empty() && now.signature == previous.signature;
    previous = now;
  }
  if (!settled) {
    std::fprintf(stderr, "screenshot %s: after 60 s the screen still changed or showed only %d colours\n",
                 name.c_str(), previous.colours);
  }
  std::filesystem::create_directories(DUSKMIRE_SCREENSHOT_DIR);
  run_command("import -window root " + std::string(DUSKMIRE_SCREENSHOT_DIR) + "/" + name +
              ".png 2>/dev/null");
}

}  // namespace duskmire::e2e
