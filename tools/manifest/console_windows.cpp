#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h, which they need
#include <sddl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "manifest/console.hpp"
#include "windows/windows_text.hpp"

namespace duskmire::manifest_tool {

namespace {

struct LocalFree {
  void operator()(wchar_t** arguments) const { ::LocalFree(arguments); }
};

}  // namespace

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFree> arguments(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> converted;
  for (int i = 1; arguments && i < count; ++i) converted.push_back(windows::to_utf8(arguments.get()[i]));
  return converted;
}

void use_binary_standard_output() {
  std::fflush(stdout);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

std::error_code write_new_private_file(const std::filesystem::path& path, std::string_view content) {
  const auto system_error = [] { return std::error_code(static_cast<int>(::GetLastError()), std::system_category()); };
  // A protected access list ("P": nothing inherited from the folder) with one entry: full access
  // for the user who runs the tool, named by the SID of the process's token.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return system_error();
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  wchar_t* sid = nullptr;
  const bool named = size != 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
                     ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid);
  const std::error_code token_error = named ? std::error_code() : system_error();
  ::CloseHandle(token);
  if (!named) return token_error;
  const std::wstring access = L"D:P(A;;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(access.c_str(), SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return system_error();
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
  std::error_code error;
  if (file == INVALID_HANDLE_VALUE) error = system_error();
  ::LocalFree(descriptor);
  if (error) return error;
  while (!error && !content.empty()) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 20));
    if (!::WriteFile(file, content.data(), piece, &written, nullptr)) {
      error = system_error();
    } else {
      content.remove_prefix(written);
    }
  }
  if (!error && !::FlushFileBuffers(file)) error = system_error();
  ::CloseHandle(file);
  if (error) ::DeleteFileW(path.c_str());
  return error;
}

}  // namespace duskmire::manifest_tool
