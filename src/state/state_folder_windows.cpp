#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "state/state_folder.hpp"

namespace duskmire::state {

std::filesystem::path state_folder() {
  // The local (not roaming) application data: what the launcher keeps is of this machine, and
  // folder redirection may put the roaming folder on a network share.
  PWSTR folder = nullptr;
  std::filesystem::path place;
  if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder) == S_OK && folder != nullptr) {
    place = std::filesystem::path(folder) / L"Duskmire";
  }
  ::CoTaskMemFree(folder);
  return place;
}

}  // namespace duskmire::state
