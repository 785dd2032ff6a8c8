#include "support/loopback_socket.hpp"
#include "support/portal.hpp"

namespace duskmire::test_support {

SilentListener::SilentListener(int port) : port_(port) { socket_ = loopback::listen(16, port_); }

SilentListener::~SilentListener() { loopback::close(socket_); }

}  // namespace duskmire::test_support
