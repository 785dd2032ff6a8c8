/*
 * Puts an ordinary folder where the Wine prefix keeps its network hosts, so that one folder has
 * both a UNC name and a local one. The constructor remembers the working folder and enters the
 * share by its UNC name; the destructor leaves it before deleting the tree. available() tests the
 * same two conditions on which the constructor first throws, so tests ask it beforehand. The share
 * is named after the process id, so objects alive together in one process would use the same
 * folder.
 */
#include "network_folder.hpp"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace duskmire::test_support {

namespace {

using Converter = wchar_t* (*)(const char*);

Converter dos_name_converter() {
  // Null wherever kernel32.dll lacks this Wine export; available() and the constructor both test
  // for that.
  return reinterpret_cast<Converter>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
}

// Removes a folder and everything in it, at any depth (std::filesystem's removal stops at
// MAX_PATH), read-only files too.
void remove_tree(const std::wstring& folder) {
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // Following ".." would carry the removal up and out of the folder.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        remove_tree(path);
      } else {
        ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(path.c_str());
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  ::RemoveDirectoryW(folder.c_str());
}

}  // namespace

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool NetworkFolder::available() { return std::getenv("WINEPREFIX") != nullptr && dos_name_converter() != nullptr; }

NetworkFolder::NetworkFolder() {
  const char* prefix = std::getenv("WINEPREFIX");
  const Converter convert = dos_name_converter();
  if (prefix == nullptr || convert == nullptr) throw std::runtime_error("no Wine to map a network folder");
  wchar_t* host = convert((std::string(prefix) + "/dosdevices/unc/duskmire-host").c_str());
  if (host == nullptr) throw std::runtime_error("Wine cannot name its prefix's network folders");
  const std::wstring share = L"share-" + std::to_wstring(::GetCurrentProcessId());
  local_ = std::filesystem::path(host) / share;
  ::HeapFree(::GetProcessHeap(), 0, host);
  std::filesystem::create_directories(local_);
  unc_ = L"\\\\duskmire-host\\" + share;
  wchar_t folder[MAX_PATH];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, folder);
  // Too small a buffer makes the call return the size it needs, not a length, so only a value
  // below MAX_PATH measures the text.
  working_folder_.assign(folder, length < MAX_PATH ? length : 0);
  if (!::SetCurrentDirectoryW(unc_.c_str())) {
    throw std::runtime_error("Wine does not take " + unc_.string() + " as the working folder");
  }
}

NetworkFolder::~NetworkFolder() {
  ::SetCurrentDirectoryW(working_folder_.c_str());
  remove_tree(L"\\\\?\\" + local_.native());
}

}  // namespace duskmire::test_support
