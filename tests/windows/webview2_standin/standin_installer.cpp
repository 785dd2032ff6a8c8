// A stand-in for the WebView2 bootstrapper the launcher fetches and runs when no runtime is
// installed: it registers the stand-in runtime for the current user, as the Evergreen installer's
// client registration does, and ends with status 0. The runtime's version folder (which holds
// EBWebView\x64\EmbeddedBrowserWebView.dll) comes from DUSKMIRE_STANDIN_RUNTIME_FOLDER, which the
// test puts in the launcher's environment; the launcher passes its environment on.
#include <windows.h>

#include <string>

namespace {

constexpr wchar_t kClientState[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

}  // namespace

int main() {
  wchar_t folder[32768];
  const DWORD length = ::GetEnvironmentVariableW(L"DUSKMIRE_STANDIN_RUNTIME_FOLDER", folder, 32768);
  if (length == 0 || length >= 32768) return 2;

  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kClientState, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS) {
    return 3;
  }
  const auto bytes = static_cast<DWORD>((length + 1) * sizeof(wchar_t));
  const LONG written = ::RegSetValueExW(key, L"EBWebView", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder), bytes);
  ::RegCloseKey(key);
  return written == ERROR_SUCCESS ? 0 : 4;
}
