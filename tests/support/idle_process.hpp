// A second process for tests about what carries a process's number (a download's temporary
// files): one that runs while the test needs it, or one that has ended. Each platform has its file
// (idle_process_posix.cpp, idle_process_windows.cpp), chosen by the build.
#pragma once

#include <cstdint>

namespace duskmire::test_support {

// A child of this process that does nothing until it is ended, at the latest by the destructor.
class IdleProcess {
 public:
  IdleProcess();  // throws std::runtime_error when no process can be started
  ~IdleProcess();
  IdleProcess(const IdleProcess&) = delete;
  IdleProcess& operator=(const IdleProcess&) = delete;

  // Its process number, which no other running process has while it runs.
  [[nodiscard]] unsigned long number() const { return number_; }
  // Ends it and waits until it has ended: from then on no process has its number, until the
  // system hands the number out again.
  void end();

 private:
  unsigned long number_ = 0;
  std::intptr_t handle_ = -1;  // Windows: the process's HANDLE while it runs; POSIX: -1 once ended
};

}  // namespace duskmire::test_support
