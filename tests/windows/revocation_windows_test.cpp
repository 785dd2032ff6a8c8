// Certificate revocation through Schannel and the system's chain engine, under Wine, against the
// Linux TLS relay showing test certificates whose revocation addresses lie on loopback: one whose
// CRL and OCSP addresses take connections and never answer (traffic to a certificate authority
// dropped by a firewall), one whose CRL, served here, lists it as revoked.
#include <gtest/gtest.h>

// cpp-httplib brings winsock2.h, which must come before windows.h.
#include <httplib.h>

#include <windows.h>
// after windows.h, which they need
#include <knownfolders.h>
#include <shlobj.h>
#include <wininet.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "log/launcher_log.hpp"
#include "net/http_client.hpp"
#include "network_folder.hpp"
#include "support/files.hpp"
#include "support/portal.hpp"
#include "support/tls_relay_client.hpp"
#include "support/waiting.hpp"

namespace duskmire::test_support {
namespace {

using namespace std::chrono_literals;

// Forgets what the system learnt of the test certificates' revocation before: Wine keeps the body
// a CRL address answered (also an empty one) in its internet cache, and each certificate's
// revocation status in files of its own under LocalLow\Microsoft\CryptnetUrlCache\Content (the
// folder Windows keeps its CRLs in, under other names: there only the internet cache is cleared).
void forget_revocation_answers(const std::pair<int, int>& ports) {
  for (const int port : {ports.first, ports.second}) {
    ::DeleteUrlCacheEntryW((L"http://127.0.0.1:" + std::to_wstring(port) + L"/duskmire-test-root.crl").c_str());
  }
  if (!under_wine()) return;
  wchar_t* low = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &low))) {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(low) / L"Microsoft" / L"CryptnetUrlCache" / L"Content", ignored);
  }
  ::CoTaskMemFree(low);
}

TEST(RevocationOnWindows, UsesACertificateWhoseRevocationServersAreSilentAndRefusesARevokedOne) {
  const auto ports = tls_relay::revocation_ports();
  if (!Portal::speaks_https() || !ports) GTEST_SKIP() << "needs the TLS relay with its revocation test certificates";
  const SilentListener silent(ports->first);
  httplib::Server crl_server;
  crl_server.set_keep_alive_max_count(1);  // one reply a connection: the CRL's end is the connection's
  crl_server.Get("/duskmire-test-root.crl", [list = tls_relay::revocation_list()](const httplib::Request&,
                                                                                     httplib::Response& response) {
    response.set_content(list, "application/pkix-crl");
  });
  ASSERT_TRUE(crl_server.bind_to_port("127.0.0.1", ports->second)) << "port " << ports->second << " is taken";
  std::thread serving([&] { crl_server.listen_after_bind(); });
  struct Stop {
    httplib::Server& server;
    std::thread& thread;
    ~Stop() {
      while (!server.is_running()) std::this_thread::sleep_for(1ms);
      server.stop();
      thread.join();
    }
  } stop{crl_server, serving};

  struct Row {
    const char* name;
    std::string certificate;
    std::chrono::milliseconds handshake_limit;  // what the lookup may take: what the handshake leaves of it
    std::string refusal;                        // empty: the reply comes
    std::string logged;
  };
  const Row rows[] = {
      {"revocation servers silent", "server-silent-revocation.pem", 1000ms, "",
       "did not answer within"},
      {"revoked", "server-revoked.pem", 10000ms, "the server's certificate \"127.0.0.1\" has been revoked",
       " error the server's certificate \"127.0.0.1\" has been revoked"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    forget_revocation_answers(*ports);
    const TempDir temp;
    log::use_file(temp / "launcher.log");
    Portal portal(Portal::Scheme::https, 5s, row.certificate);
    portal.set("/status.php", text_reply("secure"));
    net::HttpClient::Options options;
    options.ca_file = test_ca_file();
    options.tls_handshake_timeout = row.handshake_limit;
    net::HttpClient http(options);

    // Schannel's own lookup inside the handshake holds the request for as long as the system waits,
    // which under Wine is for ever.
    const auto reply = [&] {
      const Watchdog watchdog("the request of the row \"" + std::string(row.name) + "\", held by its certificate's revocation lookup");
      return http.get_text(portal.url("/status.php"));
    }();
    log::use_file({});
    if (row.refusal.empty()) {
      EXPECT_TRUE(reply.outcome.ok()) << reply.outcome.error;
      EXPECT_EQ(reply.body, "secure");
    } else {
      EXPECT_EQ(reply.outcome.error, "Get \"" + portal.url("/status.php") + "\": " + row.refusal);
      EXPECT_EQ(reply.body, "");
    }
    const std::string logged = read_file(temp / "launcher.log");
    EXPECT_NE(logged.find(row.logged), std::string::npos) << logged;
  }
}

}  // namespace
}  // namespace duskmire::test_support
