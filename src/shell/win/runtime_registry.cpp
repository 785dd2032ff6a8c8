// Reading the facts the runtime's location is decided from (runtime_location.hpp): the
// environment variable, the client registrations, the files.
#include <windows.h>

#include <vector>

#include "shell/win/runtime_loader.hpp"

namespace duskmire::shell::win {
namespace {

std::optional<std::wstring> environment_variable(std::wstring_view name) {
  const std::wstring key(name);
  const DWORD size = GetEnvironmentVariableW(key.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  value.resize(length);
  return value;
}

std::wstring executable_folder() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) {
      std::wstring path(buffer.data(), length);
      const auto separator = path.find_last_of(L"\\/");
      return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The "EBWebView" string of one registration, read in the registry's 32-bit view as the
// runtime's updater writes it.
std::optional<std::wstring> registration(HKEY root, std::wstring_view channel) {
  const std::wstring key = std::wstring(kClientStateKey) + std::wstring(channel);
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring value_name(kRuntimeFolderValue);
  DWORD type = 0;
  DWORD bytes = 0;
  std::optional<std::wstring> folder;
  if (RegQueryValueExW(opened, value_name.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && bytes > 0) {
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD read = bytes;
    if (RegQueryValueExW(opened, value_name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &read) == ERROR_SUCCESS) {
      text.resize(wcsnlen(text.c_str(), read / sizeof(wchar_t)));
      folder = std::move(text);
    }
  }
  RegCloseKey(opened);
  return folder;
}

bool file_exists(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::optional<std::wstring> library_version(const std::wstring& library) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(library.c_str(), &handle);
  if (size == 0) return std::nullopt;
  std::vector<BYTE> info(size);
  if (!GetFileVersionInfoW(library.c_str(), 0, size, info.data())) return std::nullopt;

  wchar_t* text = nullptr;
  UINT length = 0;
  if (VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", reinterpret_cast<void**>(&text),
                     &length) &&
      text != nullptr && length > 0) {
    return std::wstring(text, wcsnlen(text, length));
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr &&
      length >= sizeof(VS_FIXEDFILEINFO)) {
    return std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwFileVersionMS)) +
           L"." + std::to_wstring(HIWORD(fixed->dwFileVersionLS)) + L"." +
           std::to_wstring(LOWORD(fixed->dwFileVersionLS));
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocatedRuntime> find_runtime() {
  RuntimeFacts facts;
  facts.fixed_folder_variable = environment_variable(kFixedRuntimeVariable);
  facts.executable_folder = executable_folder();
  for (const auto channel : kRuntimeChannels) {
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      if (auto folder = registration(root, channel)) facts.registrations.push_back(std::move(*folder));
    }
  }
  facts.file_exists = file_exists;
  facts.library_version = library_version;
  return locate_runtime(facts);
}

}  // namespace duskmire::shell::win
