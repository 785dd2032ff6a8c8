// The loopback servers of the tests, the benchmarks and the demo portal listen on fixed ports that
// a second checkout's suite on the same machine may be built for too. cpp-httplib's own socket
// options let a second server bind a port that one already listens on (SO_REUSEPORT on Linux),
// and the kernel then hands each server a share of the connections: a launcher's requests would
// reach the other suite's server unseen. Every such server refuses a port that is taken instead,
// so that its bind fails and the program can say which port it could not have.
#pragma once

#include <httplib.h>

namespace duskmire {

inline void use_exclusive_port(httplib::Server& server) {
  server.set_socket_options([](socket_t socket) {
    int yes = 1;
#ifdef _WIN32
    // Nobody else may bind the port while this socket holds it, whatever options they set.
    setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    // Only lets the port be bound again while connections of an earlier server on it wait out
    // TIME_WAIT; Linux still refuses a second listener.
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  });
}

}  // namespace duskmire
