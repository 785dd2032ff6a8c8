#include <winsock2.h>

#include <stdexcept>

#include "support/loopback_socket.hpp"

namespace duskmire::test_support::loopback {

namespace {

// Winsock counts its users; the tests' one stays for the life of the process.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("no Windows sockets");
}

sockaddr_in loopback_address(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  return address;
}

// Windows sockets are not inherited unless asked for; the client tests start must not hold ours.
SOCKET new_socket() { return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT); }

}  // namespace

Socket listen(int backlog, int& port) {
  start_winsock();
  const SOCKET listener = new_socket();
  sockaddr_in address = loopback_address(port);
  int length = sizeof address;
  if (listener == INVALID_SOCKET || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, backlog) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener != INVALID_SOCKET) ::closesocket(listener);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port = ntohs(address.sin_port);
  return static_cast<Socket>(listener);
}

Socket accept(Socket listener) {
  const SOCKET connection = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  return connection == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(connection);
}

Socket connect(int port) {
  start_winsock();
  const SOCKET fd = new_socket();
  const sockaddr_in address = loopback_address(port);
  if (fd != INVALID_SOCKET && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    return static_cast<Socket>(fd);
  }
  if (fd != INVALID_SOCKET) ::closesocket(fd);
  return kNoSocket;
}

std::ptrdiff_t receive(Socket connection, std::span<char> bytes) {
  return ::recv(static_cast<SOCKET>(connection), bytes.data(), static_cast<int>(bytes.size()), 0);
}

bool send_all(Socket connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const int sent = ::send(static_cast<SOCKET>(connection), bytes.data(), static_cast<int>(bytes.size()), 0);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void shut_down(Socket connection) { ::shutdown(static_cast<SOCKET>(connection), SD_BOTH); }

void close(Socket socket) {
  if (socket != kNoSocket) ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace duskmire::test_support::loopback
