// The few socket calls the tests' own small servers make, over POSIX sockets or Winsock: each
// platform has its file (loopback_socket_posix.cpp, loopback_socket_windows.cpp), chosen by the
// build. Errors are plain results: a test server has nobody to tell but the test that waits on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace duskmire::test_support::loopback {

// A descriptor, or a SOCKET.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A TCP socket listening on 127.0.0.1 at `port`, or at one the system chooses when `port` is 0,
// which is written to `port`. Throws std::runtime_error when it cannot.
Socket listen(int backlog, int& port);
// The next connection to `listener`; kNoSocket once the listener is closed or fails.
Socket accept(Socket listener);
// A connection to 127.0.0.1:`port`; kNoSocket when refused.
Socket connect(int port);
// Up to bytes.size() bytes; 0 when the peer has hung up, negative on an error.
std::ptrdiff_t receive(Socket connection, std::span<char> bytes);
// Every byte, or false. Never raises SIGPIPE.
bool send_all(Socket connection, std::string_view bytes);
// Ends both directions: a peer reading sees the end, and a thread of ours blocked reading it
// returns.
void shut_down(Socket connection);
void close(Socket socket);

}  // namespace duskmire::test_support::loopback
