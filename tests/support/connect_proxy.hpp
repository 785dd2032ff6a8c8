// A minimal HTTP CONNECT proxy on 127.0.0.1: tunnels each connection to the loopback target it
// names and records the targets.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace duskmire::test_support {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  // "http://127.0.0.1:<port>", the form proxy environment variables take.
  [[nodiscard]] std::string address() const;
  // "host:port" of every CONNECT request so far.
  [[nodiscard]] std::vector<std::string> tunnels() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace duskmire::test_support
