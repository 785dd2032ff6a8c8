#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/idle_process.hpp"

namespace duskmire::test_support {

IdleProcess::IdleProcess() {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("cannot fork");
  if (child == 0) {
    // Only async-signal-safe calls here: the test process has threads, the copy has one.
    for (;;) ::pause();
  }
  number_ = static_cast<unsigned long>(child);
  handle_ = child;
}

IdleProcess::~IdleProcess() { end(); }

void IdleProcess::end() {
  if (handle_ < 0) return;
  const auto child = static_cast<pid_t>(handle_);
  ::kill(child, SIGKILL);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  handle_ = -1;
}

}  // namespace duskmire::test_support
