// Starting the game client on POSIX systems: posix_spawn in a session of its own, and a Windows
// client through Wine.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/client_launch.hpp"
#include "app/client_process.hpp"
#include "log/launcher_log.hpp"

extern char** environ;

namespace duskmire::app {

namespace {

// A client that arrived through the updater was created 0666 like every client file; the owner
// needs the execute permission to start it. Nothing else about its mode changes.
void grant_owner_execute(const std::filesystem::path& program) {
  struct stat status {};
  if (::stat(program.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
      (status.st_mode & S_IXUSR) == 0) {
    ::chmod(program.c_str(), (status.st_mode & 07777) | S_IXUSR);
  }
}

bool is_runnable_file(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// A program name looked up as the shell would: the first runnable file of that name in a folder of
// PATH. The result is absolute, because the child changes its working folder before it starts it.
std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::error_code error;
    const auto candidate =
        std::filesystem::absolute(std::filesystem::path(folder.empty() ? "." : folder) / name, error);
    if (!error && is_runnable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

// The Wine that starts a Windows client: the program DUSKMIRE_WINE names (a path, or a name looked
// up on PATH) when the player has set it, else `wine` on PATH. A setting that names nothing
// runnable finds no Wine rather than quietly falling back to another one. Without one, `missing`
// says where it was looked for.
std::optional<std::filesystem::path> find_wine(std::string& missing) {
  const char* chosen = std::getenv("DUSKMIRE_WINE");
  if (chosen == nullptr || *chosen == '\0') {
    missing = "no runnable \"wine\" on PATH";
    return find_on_path("wine");
  }
  const std::string_view name = chosen;
  missing = "DUSKMIRE_WINE names \"" + std::string(name) + "\", and no runnable program " +
            (name.find('/') == std::string_view::npos ? "of that name is on PATH" : "is there");
  if (name.find('/') == std::string_view::npos) return find_on_path(name);
  std::error_code error;
  const auto path = std::filesystem::absolute(name, error);
  if (error || !is_runnable_file(path)) return std::nullopt;
  return path;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// Starts `command` (a program's absolute path and its arguments) in `folder`, detached. 0 once it
// runs, otherwise the error (of the start, of entering the folder, of running the program).
int spawn_detached(const std::filesystem::path& folder, std::vector<std::string> command) {
  SpawnSetup setup;
  bool ok = ::posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0) == 0 &&
            ::posix_spawn_file_actions_addchdir_np(setup.actions(), folder.c_str()) == 0 &&
            // Whatever else the launcher holds (pooled portal connections, the display's socket,
            // pipes of the web view's processes) must not stay open in a client that outlives it.
            ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3) == 0;
  // The client outlives the launcher: its own session (no hang-up from the launcher's terminal),
  // no signals blocked by the launcher's threads, default signal handling.
  sigset_t no_signals;
  sigset_t all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  ok = ok && ::posix_spawnattr_setsigmask(setup.attributes(), &no_signals) == 0 &&
       ::posix_spawnattr_setsigdefault(setup.attributes(), &all_signals) == 0 &&
       ::posix_spawnattr_setflags(setup.attributes(),
                                  POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  if (!ok) return EINVAL;

  std::vector<char*> arguments;
  for (std::string& argument : command) arguments.push_back(argument.data());
  arguments.push_back(nullptr);
  pid_t child = 0;
  // glibc reports a failed chdir or exec in the child here, as the call's error.
  return ::posix_spawn(&child, arguments[0], setup.actions(), setup.attributes(), arguments.data(), environ);
}

}  // namespace

std::optional<std::filesystem::path> absolute_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(folder, error);
  if (error) return std::nullopt;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

bool start_client_process(const std::filesystem::path& folder, const std::filesystem::path& program) {
  // This system cannot run a Windows program by itself; Wine can. Anything else (a native build
  // of the client, a script) starts as it is.
  int error = 0;
  if (is_windows_program(program)) {
    std::string missing;
    const auto wine = find_wine(missing);
    if (!wine) {
      log::error("cannot start the client " + program.string() + ": it is a Windows program, and " + missing);
      return false;
    }
    error = spawn_detached(folder, {wine->string(), program.string(), "--local-settings"});
    if (error != 0) {
      log::error("cannot start the client " + program.string() + " through " + wine->string() + " in " +
                 folder.string() + ": " + std::generic_category().message(error));
    }
    return error == 0;
  }
  grant_owner_execute(program);
  error = spawn_detached(folder, {program.string(), "--local-settings"});
  if (error != 0) {
    log::error("cannot start the client " + program.string() + " in " + folder.string() + ": " +
               std::generic_category().message(error));
  }
  return error == 0;
}

}  // namespace duskmire::app
