#include <fcntl.h>
#include <io.h>
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <memory>

#include "manifest/console.hpp"

namespace duskmire::manifest_tool {

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string converted(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, converted.data(), size, nullptr, nullptr);
  converted.pop_back();  // the terminating NUL
  return converted;
}

struct LocalFree {
  void operator()(wchar_t** arguments) const { ::LocalFree(arguments); }
};

}  // namespace

std::vector<std::string> utf8_arguments(int, char**) {
  int count = 0;
  const std::unique_ptr<wchar_t*, LocalFree> arguments(::CommandLineToArgvW(::GetCommandLineW(), &count));
  std::vector<std::string> converted;
  for (int i = 1; arguments && i < count; ++i) converted.push_back(utf8(arguments.get()[i]));
  return converted;
}

void use_binary_standard_output() {
  std::fflush(stdout);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

}  // namespace duskmire::manifest_tool
