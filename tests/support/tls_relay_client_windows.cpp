#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/tls_relay_client.hpp"

namespace duskmire::test_support::tls_relay {

namespace {

// The Windows name of a Linux path, as Wine maps it (kernel32's wine_get_dos_file_name); the
// path unchanged where there is no Wine.
std::wstring from_host(const std::string& path) {
  using Converter = wchar_t* (*)(const char*);
  const auto convert = reinterpret_cast<Converter>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (convert != nullptr) {
    if (wchar_t* name = convert(path.c_str())) {
      std::wstring converted = name;
      ::HeapFree(::GetProcessHeap(), 0, name);
      return converted;
    }
  }
  return std::wstring(path.begin(), path.end());
}

std::string utf8(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string converted(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, converted.data(), size, nullptr, nullptr);
  converted.resize(converted.size() - 1);
  return converted;
}

// A line of the relay's state folder; empty when there is none.
std::string state(const char* name) {
#ifdef DUSKMIRE_TLS_RELAY_STATE
  std::ifstream file(std::filesystem::path(from_host(std::string(DUSKMIRE_TLS_RELAY_STATE) + "/" + name)));
  std::string line;
  std::getline(file, line);
  return line;
#else
  (void)name;
  return {};
#endif
}

}  // namespace

bool available() { return !state("port").empty(); }

bool system_checks_certificates() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

std::string ca_file() { return utf8(from_host(state("ca"))); }

std::optional<std::pair<int, int>> revocation_ports() {
  const std::string folder = state("certificates");
  if (folder.empty()) return std::nullopt;
  std::ifstream file(std::filesystem::path(from_host(folder + "/revocation-ports")));
  int silent = 0;
  int crl = 0;
  if (!(file >> silent >> crl) || silent <= 0 || crl <= 0) return std::nullopt;
  return std::pair{silent, crl};
}

std::string revocation_list() {
  std::ifstream file(std::filesystem::path(from_host(state("certificates") + "/root.crl")), std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

Lease::Lease(int plain_port, const std::string& certificate) {
  const int control_port = std::atoi(state("port").c_str());
  if (control_port > 0) control_ = loopback::connect(control_port);
  if (control_ == loopback::kNoSocket) throw std::runtime_error("no TLS relay answers (tests/support/tls_relay.cpp)");
  std::string answer;
  char byte = 0;
  const bool asked = loopback::send_all(control_, std::to_string(plain_port) + " " + certificate + "\n");
  while (asked && answer.size() < 16 && loopback::receive(control_, {&byte, 1}) == 1 && byte != '\n') answer += byte;
  port_ = std::atoi(answer.c_str());
  if (port_ <= 0) {
    loopback::close(control_);
    throw std::runtime_error("the TLS relay gave no port");
  }
}

Lease::~Lease() { loopback::close(control_); }

}  // namespace duskmire::test_support::tls_relay
