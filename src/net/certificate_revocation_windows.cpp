// The revocation question on Windows: the server's certificate from Schannel's context, asked of
// the system's chain engine (CertGetCertificateChain, which fetches the CRLs and OCSP answers the
// certificates name and keeps them in its cache) on a thread of its own, so that the HTTP client
// waits no longer than it chose even where the engine keeps no time limit (Wine does not).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS
#define SECURITY_WIN32
#include <winsock2.h>  // before windows.h, as libcurl's header wants it
#include <windows.h>
// after windows.h, which they need
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/launcher_log.hpp"
#include "net/certificate_revocation.hpp"
#include "windows/windows_text.hpp"

namespace duskmire::net {

namespace {

using Clock = std::chrono::steady_clock;

// How long an answer counts for later connections to the same server. A revoked certificate
// stays refused for the life of the client.
constexpr auto kAnswerKept = std::chrono::minutes(30);
// A lookup started with less time than this still gets this much: its answer serves the
// connections that come after the one that could not wait for it.
constexpr std::chrono::milliseconds kShortestLookup{2000};

enum class Answer { not_revoked, revoked, unknown };

// One question to the chain engine, shared by the thread that asks it and whoever waits.
struct Lookup {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Answer> answer;
};

struct Certificate {
  PCCERT_CONTEXT context = nullptr;
  explicit Certificate(PCCERT_CONTEXT owned) : context(owned) {}
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate() {
    if (context != nullptr) ::CertFreeCertificateContext(context);
  }
};

// The system's chain engine, or one that trusts exactly the roots of a file (as libcurl's own
// check does with CURLOPT_CAINFO), so that the certificate's issuer is found.
struct ChainEngine {
  HCERTSTORE roots = nullptr;
  HCERTCHAINENGINE engine = nullptr;  // nullptr: the current user's, the system's
  ChainEngine() = default;
  ChainEngine(const ChainEngine&) = delete;
  ChainEngine& operator=(const ChainEngine&) = delete;
  ~ChainEngine() {
    if (engine != nullptr) ::CertFreeCertificateChainEngine(engine);
    if (roots != nullptr) ::CertCloseStore(roots, 0);
  }
};

std::shared_ptr<ChainEngine> engine_for(const std::string& ca_file) {
  auto engine = std::make_shared<ChainEngine>();
  if (ca_file.empty()) return engine;
  std::ifstream file(ca_file, std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  engine->roots = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (engine->roots == nullptr) return engine;
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                nullptr, &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                               der.data(), &size, nullptr, nullptr)) {
      ::CertAddEncodedCertificateToStore(engine->roots, X509_ASN_ENCODING, der.data(), size,
                                         CERT_STORE_ADD_ALWAYS, nullptr);
    }
  }
  CERT_CHAIN_ENGINE_CONFIG config{};
  // The size that has hExclusiveRoot (Windows 7) and no later member, which older systems and
  // Wine refuse.
  config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
  config.hExclusiveRoot = engine->roots;
  if (!::CertCreateCertificateChainEngine(&config, &engine->engine)) engine->engine = nullptr;
  return engine;
}

std::string subject_of(PCCERT_CONTEXT certificate) {
  wchar_t name[512] = L"";
  ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
  return "\"" + windows::to_utf8(name) + "\"";
}

// The chain engine's answer for the certificate and the chain it was sent with: revoked when any
// certificate of the chain is; unknown when the engine could not tell for one of them (no
// revocation address, none answered in time, or an answer it could not use).
Answer ask(const ChainEngine& engine, PCCERT_CONTEXT certificate, std::chrono::milliseconds limit) {
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  // With the accumulative flag, the limit is for all the chain's revocation lookups together.
  parameters.dwUrlRetrievalTimeout = static_cast<DWORD>(limit.count());
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!::CertGetCertificateChain(engine.engine, certificate, nullptr, certificate->hCertStore, &parameters,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                     CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                 nullptr, &chain)) {
    return Answer::unknown;
  }
  Answer answer = Answer::not_revoked;
  for (DWORD i = 0; i < chain->cChain; ++i) {
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[i];
    for (DWORD j = 0; j < simple->cElement; ++j) {
      const DWORD status = simple->rgpElement[j]->TrustStatus.dwErrorStatus;
      if (status & CERT_TRUST_IS_REVOKED) answer = Answer::revoked;
      if (answer != Answer::revoked && (status & (CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION))) {
        answer = Answer::unknown;
      }
    }
  }
  ::CertFreeCertificateChain(chain);
  return answer;
}

}  // namespace

struct CertificateRevocation::State {
  struct Known {
    std::shared_ptr<Lookup> lookup;  // the last one started
    std::optional<Answer> answer;
    Clock::time_point since;
  };

  std::shared_ptr<ChainEngine> engine;
  std::mutex mutex;
  std::map<std::string, Known> certificates;  // by the certificate's encoded bytes
};

CertificateRevocation::CertificateRevocation(std::string ca_file) : state_(std::make_shared<State>()) {
  state_->engine = engine_for(ca_file);
}

CertificateRevocation::~CertificateRevocation() = default;

std::string CertificateRevocation::refusal(CURL* easy, std::chrono::milliseconds limit) {
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
    return {};  // no TLS on this connection
  }
  PCCERT_CONTEXT received = nullptr;
  if (::QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                &received) != SEC_E_OK ||
      received == nullptr) {
    log::warning("the server's certificate could not be read for its revocation: taken as not revoked");
    return {};
  }
  const Certificate certificate(received);
  const std::string key(reinterpret_cast<const char*>(certificate.context->pbCertEncoded),
                        certificate.context->cbCertEncoded);
  const std::string subject = subject_of(certificate.context);
  const std::string refused = "the server's certificate " + subject + " has been revoked";

  std::shared_ptr<Lookup> lookup;
  {
    const std::lock_guard lock(state_->mutex);
    State::Known& known = state_->certificates[key];
    if (known.answer == Answer::revoked) return refused;
    if (known.answer && Clock::now() - known.since < kAnswerKept) return {};
    const bool asking = known.lookup != nullptr && [&] {
      const std::lock_guard asked(known.lookup->mutex);
      return !known.lookup->answer.has_value();
    }();
    if (!asking) {
      known.lookup = std::make_shared<Lookup>();
      const PCCERT_CONTEXT copy = ::CertDuplicateCertificateContext(certificate.context);
      std::thread([state = state_, key, copy, lookup = known.lookup,
                   bound = std::max(limit, kShortestLookup)] {
        const Certificate asked(copy);
        const Answer answer = ask(*state->engine, asked.context, bound);
        {
          const std::lock_guard lock(state->mutex);
          State::Known& known = state->certificates[key];
          known.answer = answer;
          known.since = Clock::now();
        }
        {
          const std::lock_guard lock(lookup->mutex);
          lookup->answer = answer;
        }
        lookup->answered.notify_all();
      }).detach();  // it holds all it uses; a lookup still asking at the end goes with the process
    }
    lookup = known.lookup;
  }

  std::unique_lock wait(lookup->mutex);
  if (!lookup->answered.wait_for(wait, limit, [&] { return lookup->answer.has_value(); })) {
    wait.unlock();
    {
      const std::lock_guard lock(state_->mutex);
      State::Known& known = state_->certificates[key];
      if (!known.answer) {
        known.answer = Answer::unknown;
        known.since = Clock::now();
      }
    }
    log::warning("the revocation servers of the server's certificate " + subject + " did not answer within " +
                 std::to_string(limit.count()) + " ms: it is taken as not revoked");
    return {};
  }
  const Answer answer = *lookup->answer;
  wait.unlock();
  if (answer == Answer::revoked) {
    log::error(refused);
    return refused;
  }
  if (answer == Answer::unknown) {
    log::warning("whether the server's certificate " + subject +
                 " has been revoked could not be told (its revocation servers are unreachable or name none): "
                 "it is taken as not revoked");
  }
  return {};
}

}  // namespace duskmire::net
