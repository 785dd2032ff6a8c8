// OpenSSL's libcurl asks no revocation servers, and the HTTP client asks none either: a revoked
// certificate is taken like any other here (as it always was on Linux).
#include "net/certificate_revocation.hpp"

namespace duskmire::net {

struct CertificateRevocation::State {};

CertificateRevocation::CertificateRevocation(std::string) {}

CertificateRevocation::~CertificateRevocation() = default;

std::string CertificateRevocation::refusal(CURL*, std::chrono::milliseconds) { return {}; }

}  // namespace duskmire::net
