// The proxy only ever carries HTTPS tunnels, and the Windows build's test portal speaks plain HTTP
// (Portal::speaks_https), so the tests that would use it are skipped there before making one.
#include <stdexcept>

#include "support/connect_proxy.hpp"

namespace duskmire::test_support {

struct ConnectProxy::Impl {};

ConnectProxy::ConnectProxy() { throw std::runtime_error("no CONNECT proxy in the Windows build's tests"); }
ConnectProxy::~ConnectProxy() = default;
std::string ConnectProxy::address() const { return {}; }
std::vector<std::string> ConnectProxy::tunnels() const { return {}; }

}  // namespace duskmire::test_support
