// Whether the server's certificate on a connection that has just completed its TLS handshake has
// been revoked, asked by the HTTP client itself, within a time it chooses.
//
// Schannel (Windows) can ask the certificate's revocation servers during the handshake, but then
// waits for them as long as the system likes: 15 s for each address by default, on Windows, and
// without end under Wine. Behind a firewall that drops traffic to a certificate authority the
// handshake limit ran out first, and "best effort" failed the connection all the same. So
// Schannel is told to leave revocation alone (CURLSSLOPT_NO_REVOKE), the handshake limit times the
// handshake alone, and the question is asked here once the handshake is done, bounded by what the
// handshake limit left over: a certificate found revoked fails the request; one whose revocation
// servers say nothing in time (unreachable, silent, or naming none) is used, and the log says so.
// One lookup per certificate at a time; its answer is kept for a while (revoked: for good), so
// that later connections to the same server do not wait again.
//
// Elsewhere (OpenSSL on Linux) libcurl checks no revocation, and neither does this.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

namespace duskmire::net {

class CertificateRevocation {
 public:
  // `ca_file`: the roots the TLS library was told to trust instead of the system's (tests), which
  // the revocation lookup needs to find the certificate's issuer; empty for the system's.
  explicit CertificateRevocation(std::string ca_file);
  ~CertificateRevocation();
  CertificateRevocation(const CertificateRevocation&) = delete;
  CertificateRevocation& operator=(const CertificateRevocation&) = delete;

  // For the connection of `easy`, whose TLS handshake is complete: empty when its certificate may
  // be used, otherwise why not. Waits at most `limit` for the certificate's revocation servers.
  std::string refusal(CURL* easy, std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace duskmire::net
