// A relay on 127.0.0.1 that holds every byte for a delay in each direction before passing it on,
// in front of a server on another loopback port: a real round-trip time on one machine. It counts
// the connections it accepts (over TLS, one handshake each). Protocol-blind: HTTP or HTTPS alike.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace duskmire::bench {

class DelayRelay {
 public:
  DelayRelay(int target_port, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  [[nodiscard]] int port() const;
  // "https://127.0.0.1:<port>" or, with `tls` false, "http://...".
  [[nodiscard]] std::string base(bool tls = true) const;
  // Connections accepted so far: one TLS handshake each.
  [[nodiscard]] std::size_t accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace duskmire::bench
