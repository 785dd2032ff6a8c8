// Starting the game client on POSIX systems: posix_spawn in a session of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <string>

#include "app/client_process.hpp"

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

}  // namespace

bool start_client_process(const std::filesystem::path& folder, const std::filesystem::path& program) {
  grant_owner_execute(program);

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
  if (!ok) return false;

  std::string program_text = program.string();
  std::string argument = "--local-settings";
  char* arguments[] = {program_text.data(), argument.data(), nullptr};
  pid_t child = 0;
  return ::posix_spawn(&child, program_text.c_str(), setup.actions(), setup.attributes(), arguments,
                       environ) == 0;
}

}  // namespace duskmire::app
