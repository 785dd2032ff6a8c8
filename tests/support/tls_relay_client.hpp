// The Windows tests' HTTPS: the Linux relay (tls_relay.cpp) that runs beside them under Wine and
// ends TLS in front of a plain portal of theirs.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "support/loopback_socket.hpp"

namespace duskmire::test_support::tls_relay {

// Whether a relay runs beside this program: its build names one, and it has started.
bool available();

// Whether the system's TLS checks a server's certificate against the system's roots when the
// client names no root file of its own. Wine's Schannel checks none: it takes any certificate.
bool system_checks_certificates();

// The root certificate the relay's certificate is signed with, as a name this program opens.
std::string ca_file();

// The fixed ports the relay's certificates with revocation addresses name: where their CRL and
// OCSP addresses lie and nothing answers, and where the CRL that lists server-revoked.pem is to be
// served (make_test_certificates.sh). Nothing when the relay has no such certificates.
std::optional<std::pair<int, int>> revocation_ports();
// That CRL, DER-encoded.
std::string revocation_list();

// HTTPS on 127.0.0.1:port() in front of the plain HTTP server at `plain_port`, showing the test
// certificate `certificate`, for as long as this lives. Throws std::runtime_error when no relay
// answers.
class Lease {
 public:
  explicit Lease(int plain_port, const std::string& certificate = "server.pem");
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  loopback::Socket control_ = loopback::kNoSocket;
  int port_ = 0;
};

}  // namespace duskmire::test_support::tls_relay
