#include <winsock2.h>

#include <stdexcept>

#include "support/portal.hpp"

namespace duskmire::test_support {

SilentListener::SilentListener() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("no Windows sockets");
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  socket_ = listener == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(listener);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    ::WSACleanup();
    throw std::runtime_error("silent listener cannot start");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  ::closesocket(static_cast<SOCKET>(socket_));
  ::WSACleanup();
}

}  // namespace duskmire::test_support
