#include <windows.h>

#include <stdexcept>
#include <string>

#include "support/idle_process.hpp"

namespace duskmire::test_support {

// Windows has no fork: the child is this test program again, started suspended, so it never runs
// a line of its own before it is ended.
IdleProcess::IdleProcess() {
  std::wstring program(32768, L'\0');
  program.resize(::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (program.empty() || !::CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE,
                                           CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                                           &started)) {
    throw std::runtime_error("cannot start an idle process: error " + std::to_string(::GetLastError()));
  }
  ::CloseHandle(started.hThread);
  number_ = started.dwProcessId;
  handle_ = reinterpret_cast<std::intptr_t>(started.hProcess);
}

IdleProcess::~IdleProcess() { end(); }

void IdleProcess::end() {
  if (handle_ == -1) return;
  const auto process = reinterpret_cast<HANDLE>(handle_);
  ::TerminateProcess(process, 0);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  handle_ = -1;
}

}  // namespace duskmire::test_support
