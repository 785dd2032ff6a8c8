#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "log/log_platform.hpp"

namespace duskmire::log {

std::filesystem::path state_folder() {
  // The local (not roaming) application data: a log is of this machine, and folder redirection
  // may put the roaming folder on a network share.
  PWSTR folder = nullptr;
  std::filesystem::path place;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder) == S_OK && folder != nullptr) {
    place = std::filesystem::path(folder) / L"Duskmire";
  }
  ::CoTaskMemFree(folder);
  return place;
}

}  // namespace duskmire::log

namespace duskmire::log {

unsigned long process_number() { return ::GetCurrentProcessId(); }

}  // namespace duskmire::log
