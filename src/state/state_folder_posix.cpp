#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "state/state_folder.hpp"

namespace duskmire::state {

namespace {

// $HOME, or the password database's home when it is unset: a launcher started by a desktop
// session always has one, one started from a bare service may not.
std::filesystem::path home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    if (entry->pw_dir[0] == '/') return entry->pw_dir;
  }
  return {};
}

}  // namespace

std::filesystem::path state_folder() {
  // The XDG base directory rules: a relative value is invalid and is ignored.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
    return std::filesystem::path(state) / "duskmire";
  }
  const std::filesystem::path home = home_folder();
  if (home.empty()) return {};
  return home / ".local" / "state" / "duskmire";
}

}  // namespace duskmire::state
