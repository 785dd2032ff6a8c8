/*
 * Runs the HTTP client against local servers and checks both sides of each exchange: the body and
 * outcome the caller gets, and the requests the server recorded. Most tests script a Portal's
 * replies by path, call get_text and then read the recorded requests back, so a reply must be set
 * before the address is fetched. The outcome tells a usable reply (ok()) from one that came but
 * broke off (replied without ok()) and from none to use, with the cause in error. Where the portal
 * cannot show the behaviour, a silent listener, a CONNECT proxy or a small keep-alive server takes
 * its place.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/connect_proxy.hpp"
#include "support/files.hpp"
#include "support/loopback_socket.hpp"
#include "support/portal.hpp"
#include "support/waiting.hpp"

namespace duskmire::net {
namespace {

using test_support::Portal;
using test_support::Reply;

// Waits until the portal has seen a request to `path`.
void await_request(const Portal& portal, std::string_view path) {
  // An expectation rather than an assertion: if the request never comes, the failure is recorded
  // and the caller still goes on to stop and join its thread.
  EXPECT_TRUE(test_support::eventually([&] { return !portal.requests_to(path).empty(); }))
      << "waited for a request to " << path;
}

// Changes nothing but the trusted root from the default options. HTTPS tests need it because the
// portal's certificate is refused under the system's roots, as VerifiesCertificates shows.
HttpClient::Options trusting_test_root() {
  HttpClient::Options options;
  options.ca_file = test_support::test_ca_file();
  return options;
}

// Portal paths /hop1 ... /hop10 redirect one to the next; /hop10 leads to /final.
void serve_redirect_chain(Portal& portal, const std::string& final_address) {
  // Odd hops answer 302 and even ones 301, so one walk along the chain covers both statuses.
  for (int hop = 1; hop <= 10; ++hop) {
    portal.set("/hop" + std::to_string(hop),
               test_support::redirect_reply(hop == 10 ? final_address : "/hop" + std::to_string(hop + 1),
                                            hop % 2 == 0 ? 301 : 302));
  }
  portal.set("/final", test_support::text_reply("arrived"));
}

// The entry point sets the number of redirects: from /hop2 to /hop10 there are nine, from /hop1
// there are ten. Both walks use one portal, so the request counts at the end add up over the two.
TEST(HttpClient, FollowsNineRedirectsWithRefererAndFailsOnTheTenth) {
  Portal portal;
  serve_redirect_chain(portal, "/final");
  HttpClient http;

  const auto nine = http.get_text(portal.url("/hop2"));
  EXPECT_TRUE(nine.outcome.ok()) << nine.outcome.error;
  EXPECT_EQ(nine.body, "arrived");
  // The first request has no page it came from; each later one names the address that redirected
  // it, not the address first asked for.
  EXPECT_EQ(portal.requests_to("/hop2").at(0).header("Referer"), std::nullopt);
  EXPECT_EQ(portal.requests_to("/hop3").at(0).header("Referer"), portal.url("/hop2"));
  EXPECT_EQ(portal.requests_to("/final").at(0).header("Referer"), portal.url("/hop10"));

  const auto ten = http.get_text(portal.url("/hop1"));
  EXPECT_FALSE(ten.outcome.replied);
  // The error names the address that would have been fetched next, /final, although the caller
  // asked for /hop1.
  EXPECT_EQ(ten.outcome.error, "Get \"" + portal.url("/final") + "\": stopped after 10 redirects");
  EXPECT_EQ(ten.body, "") << "a redirect's own body is never the reply";
  // The single request is the one left by the walk of nine; /hop10 was reached by both walks and
  // so counts two.
  EXPECT_EQ(portal.requests_to("/final").size(), 1u) << "the tenth redirect is not followed";
  EXPECT_EQ(portal.requests_to("/hop10").size(), 2u);
}

// /go leads from HTTPS to HTTP and must lose the Referer. /stay leads from HTTPS to HTTPS and must
// keep it, which rules out a client that simply never sends one from a secure page.
TEST(HttpClient, SendsNoRefererFromHttpsToHttp) {
  if (!Portal::speaks_https()) GTEST_SKIP() << "this build's test portal speaks plain HTTP only";
  Portal secure(Portal::Scheme::https);
  Portal plain;
  secure.set("/go", test_support::redirect_reply(plain.url("/landing")));
  secure.set("/stay", test_support::redirect_reply("/here"));
  secure.set("/here", test_support::text_reply("here"));
  plain.set("/landing", test_support::text_reply("landed"));
  HttpClient http(trusting_test_root());

  EXPECT_EQ(http.get_text(secure.url("/go")).body, "landed");
  EXPECT_EQ(plain.requests_to("/landing").at(0).header("Referer"), std::nullopt);
  EXPECT_EQ(http.get_text(secure.url("/stay")).body, "here");
  EXPECT_EQ(secure.requests_to("/here").at(0).header("Referer"), secure.url("/stay"));
}

// The cookie arrives on a redirect, so a client that kept cookies could give it away twice: on the
// redirected request to /after and on the separate call for /after. That makes three requests from
// two calls.
TEST(HttpClient, SendsOnlyTheClientsDefaultHeadersAndKeepsNoCookies) {
  Portal portal;
  Reply with_cookie = test_support::redirect_reply("/after");
  with_cookie.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  portal.set("/login", with_cookie);
  portal.set("/after", test_support::text_reply("ok"));
  HttpClient http;

  ASSERT_TRUE(http.get_text(portal.url("/login")).outcome.ok());
  ASSERT_TRUE(http.get_text(portal.url("/after")).outcome.ok());

  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 3u);
  std::set<std::string> names;
  // Compares the whole set of names, so a header added to the client by default fails here. Only
  // the first request will do: the redirected one carries a Referer as well.
  for (const auto& [name, value] : requests[0].headers) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"Host", "User-Agent", "Accept-Encoding"}));
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  EXPECT_NE(requests[0].header("User-Agent").value_or("").find("libcurl/"), std::string::npos);
  for (const auto& request : requests) EXPECT_EQ(request.header("Cookie"), std::nullopt) << request.target;
}

// The client's port identifies the TCP connection: a second connection to the same server, open
// beside the first, would have to come from another port. Equal ports on all three requests
// therefore mean one connection served them.
TEST(HttpClient, ReusesIdleConnections) {
  Portal portal;
  portal.set("/news.php", test_support::text_reply("news"));
  portal.set("/status.php", test_support::text_reply("status"));
  HttpClient http;

  for (const char* path : {"/news.php", "/status.php", "/news.php"}) ASSERT_TRUE(http.get_text(portal.url(path)).outcome.ok());
  const auto requests = portal.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].client_port, requests[0].client_port);
  EXPECT_EQ(requests[2].client_port, requests[0].client_port);
}

// The long run of one letter packs very small, and the different tail shows that decoding went on
// to the last byte.
TEST(HttpClient, DecodesGzipBodies) {
  Portal portal;
  Reply packed = test_support::text_reply(std::string(100000, 'z') + "end", 200, "application/octet-stream");
  packed.gzip = true;
  portal.set("/packed", packed);
  HttpClient http;

  const auto reply = http.get_text(portal.url("/packed"));
  EXPECT_TRUE(reply.outcome.ok()) << reply.outcome.error;
  EXPECT_EQ(reply.body, std::string(100000, 'z') + "end");
}

// Sends bodies of 65536 and 65537 bytes in three framings, through the sink and through get_text.
// An announced length can be refused before the sink sees anything; without one, the sink may get
// up to the limit but never the byte beyond it. For gzip the decoded size counts, not the size on
// the wire.
TEST(HttpClient, EndsABodyOverItsLimitAndCountsTheRequestFailed) {
  constexpr std::size_t kLimit = 64 << 10;
  Portal portal;
  HttpClient http;
  // Octet streams: the test portal compresses only the replies it is told to.
  const auto reply_of = [](std::size_t size, bool chunked, bool gzip) {
    Reply reply = test_support::text_reply(std::string(size, 'n'), 200, "application/octet-stream");
    reply.chunked = chunked;
    reply.gzip = gzip;
    return reply;
  };
  struct Row {
    const char* name;
    Reply reply;
    bool fits;
    // An upper bound, not an exact count: how much reaches the sink before the client gives up
    // depends on how the body is cut into pieces.
    std::size_t most_taken;  // by the sink
  };
  const Row rows[] = {
      {"length announced, at the limit", reply_of(kLimit, false, false), true, kLimit},
      {"length announced, one byte over: not a byte read", reply_of(kLimit + 1, false, false), false, 0},
      {"no length announced, at the limit", reply_of(kLimit, true, false), true, kLimit},
      {"no length announced, one byte over", reply_of(kLimit + 1, true, false), false, kLimit},
      {"gzip, decoded at the limit", reply_of(kLimit, false, true), true, kLimit},
      {"gzip, a few hundred bytes on the wire, decoded one byte over", reply_of(kLimit + 1, false, true), false,
       kLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    portal.set("/reply", row.reply);
    const std::string address = portal.url("/reply");
    // The sink accepts every piece, so when a transfer ends early it is the client's limit that
    // ended it, not the sink.
    std::size_t taken = 0;
    const auto outcome = http.get(
        address,
        [&taken](std::string_view piece) {
          taken += piece.size();
          return true;
        },
        HttpClient::Pieces::standard, kLimit);
    EXPECT_EQ(outcome.ok(), row.fits) << outcome.error;
    EXPECT_EQ(outcome.replied, row.fits) << "an over-limit reply must not pass for one to use";
    EXPECT_EQ(outcome.too_large, !row.fits);
    EXPECT_LE(taken, row.most_taken);
    if (!row.fits) {
      EXPECT_EQ(outcome.error, "Get \"" + address + "\": reply larger than 65536 bytes");
    }

    // get_text gathers the body itself, so it must also drop what it had gathered before the limit
    // was passed.
    const auto text = http.get_text(address, kLimit);
    EXPECT_EQ(text.outcome.too_large, !row.fits);
    EXPECT_EQ(text.body.size(), row.fits ? kLimit : 0) << "nothing of a reply over the limit is kept";
  }
  // /reply still holds the last row's body, 65537 bytes once decoded, which was refused just
  // above.
  EXPECT_TRUE(http.get_text(portal.url("/reply")).outcome.ok()) << "without a limit, any size is taken";
}

TEST(HttpClient, HangsUpOnABodyThatGrowsPastItsLimit) {
  constexpr std::size_t kLimit = 256 << 10;
  // Far more than the connection's buffers hold, so the portal can send it all only to a client
  // that keeps reading.
  constexpr std::size_t kSize = std::size_t{32} << 20;
  // A client that stopped reading without hanging up would hold the portal's reply past the wait
  // below.
  Portal portal(Portal::Scheme::http, test_support::kPatience * 2);
  Reply growing = test_support::text_reply(std::string(kSize, 'g'), 200, "application/octet-stream");
  growing.chunked = true;
  portal.set("/growing", std::move(growing));
  HttpClient http;

  const auto reply = http.get_text(portal.url("/growing"), kLimit);
  EXPECT_TRUE(reply.outcome.too_large) << reply.outcome.error;
  // The client can return before the portal notices the closed connection. body_sent stays empty
  // while the portal is still sending, so the figures below are read only once it is filled.
  EXPECT_TRUE(test_support::eventually([&] { return portal.requests_to("/growing").at(0).body_sent.has_value(); }))
      << "waited for the client to hang up; the portal was still trying to send the body";
  const auto request = portal.requests_to("/growing").at(0);
  EXPECT_FALSE(request.body_whole) << "the client took all " << request.body_sent.value_or(0) << " bytes";
  // Compared with the full 32 MiB and not with the limit: socket buffers take in bytes the client
  // never reads, so the portal may well have sent more than 256 KiB.
  EXPECT_LT(request.body_sent.value_or(0), kSize);
}

// The portal breaks off after 1000 of 5000 bytes. Unlike a body over its limit, this one still
// counts as replied and its bytes are kept, but ok() is false, so a caller that looks only at
// replied would take a fragment for the whole.
TEST(HttpClient, HandsOnTheBytesOfABodyThatBreaksOff) {
  Portal portal;
  Reply cut = test_support::text_reply(std::string(5000, 'b'));
  cut.cut_after = 1000;
  portal.set("/cut", cut);
  HttpClient http;

  const auto reply = http.get_text(portal.url("/cut"));
  EXPECT_TRUE(reply.outcome.replied);
  EXPECT_FALSE(reply.outcome.ok());
  EXPECT_TRUE(reply.outcome.error.starts_with("Get \"" + portal.url("/cut") + "\": ")) << reply.outcome.error;
  EXPECT_EQ(reply.body, std::string(1000, 'b'));
}

// Nothing listens on the port, so the connection fails. Only the prefix is compared, since the
// wording of the cause is not fixed here; the length check makes sure there is one.
TEST(HttpClient, NamesTheAddressAndTheCauseWhenNoReplyComes) {
  const std::string address = "http://127.0.0.1:" + std::to_string(test_support::unused_port()) + "/news.php";
  HttpClient http;

  const auto reply = http.get_text(address);
  EXPECT_FALSE(reply.outcome.replied);
  EXPECT_TRUE(reply.outcome.error.starts_with("Get \"" + address + "\": ")) << reply.outcome.error;
  EXPECT_GT(reply.outcome.error.size(), ("Get \"" + address + "\": ").size()) << "a cause follows";
}

TEST(HttpClient, VerifiesCertificates) {
  if (!Portal::speaks_https()) GTEST_SKIP() << "this build's test portal speaks plain HTTP only";
  Portal portal(Portal::Scheme::https);
  portal.set("/status.php", test_support::text_reply("secure"));
  const std::string port = portal.base().substr(portal.base().rfind(':'));
  struct Row {
    const char* name;
    HttpClient::Options options;
    std::string address;
    bool accepted;
  };
  const Row rows[] = {
      {"signed by the trusted root", trusting_test_root(), portal.url("/status.php"), true},
      {"root not trusted (the system's roots)", {}, portal.url("/status.php"), false},
      {"certificate for another name", trusting_test_root(), "https://localhost" + port + "/status.php", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty ca_file means the system's roots decide, so the row proves something only where the
    // system really checks.
    if (row.options.ca_file.empty() && !Portal::system_checks_certificates()) continue;  // Wine's Schannel
    HttpClient http(row.options);
    const auto reply = http.get_text(row.address);
    EXPECT_EQ(reply.outcome.ok(), row.accepted) << reply.outcome.error;
    // A refused certificate must end the exchange before any reply: replied is false and the body
    // empty, not merely ok() false.
    EXPECT_EQ(reply.outcome.replied, row.accepted);
    EXPECT_EQ(reply.body, row.accepted ? "secure" : "");
  }
}

// The listener lets the connection come about but never answers the handshake, so only the 200 ms
// handshake limit can end the call with this message.
TEST(HttpClient, LimitsTheTlsHandshake) {
  const test_support::SilentListener silent;
  HttpClient::Options options;  // no certificate is ever seen: the server says nothing
  options.tls_handshake_timeout = std::chrono::milliseconds(200);
  HttpClient http(options);

  const std::string address = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
  const auto reply = http.get_text(address);
  EXPECT_EQ(reply.outcome.error, "Get \"" + address + "\": TLS handshake timeout");
}

// Proxy variables are read from the environment at each request; restores them afterwards.
class ProxyEnvironment {
 public:
  // Clears all the names before setting any, so the proxy settings of the machine running the
  // tests cannot change the result. A null no_proxy leaves NO_PROXY unset.
  ProxyEnvironment(const char* https_proxy, const char* no_proxy) {
    for (const char* name : kNames) {
      // The value is copied into a string before the variable is removed, because the pointer from
      // getenv may not outlive that change.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      test_support::unset_environment(name);
    }
    test_support::set_environment("HTTPS_PROXY", https_proxy);
    if (no_proxy != nullptr) test_support::set_environment("NO_PROXY", no_proxy);
  }
  // Unsets everything first, so a variable that did not exist before is gone again and not left
  // holding the test's value.
  ~ProxyEnvironment() {
    for (const char* name : kNames) test_support::unset_environment(name);
    for (const auto& [name, value] : saved_) test_support::set_environment(name.c_str(), value.c_str());
  }

 private:
  // libcurl reads both spellings of these names and falls back to ALL_PROXY when no HTTPS proxy is
  // given, so one left in place could still choose the route.
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY",
                                           "all_proxy"};
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(HttpClient, TunnelsHttpsThroughTheProxyFromTheEnvironment) {
  if (!Portal::speaks_https()) GTEST_SKIP() << "this build's test portal speaks plain HTTP only";
  Portal portal(Portal::Scheme::https);
  portal.set("/news.php", test_support::text_reply("through"));
  const test_support::ConnectProxy proxy;
  // Host and port without the scheme, the form in which a CONNECT request names its target.
  const std::string target = portal.base().substr(std::string("https://").size());
  struct Row {
    const char* name;
    const char* no_proxy;
    std::size_t tunnels;
  };
  const Row rows[] = {{"proxy asked for", nullptr, 1}, {"host named in NO_PROXY", "127.0.0.1", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The proxy's list grows over the rows; remembering its length lets each row look only at the
    // tunnels it opened itself.
    const std::size_t before = proxy.tunnels().size();
    const ProxyEnvironment environment(proxy.address().c_str(), row.no_proxy);
    // A new client for each row: one kept from the first row could reuse its open tunnel and hide
    // whether NO_PROXY was heeded.
    HttpClient http(trusting_test_root());
    const auto reply = http.get_text(portal.url("/news.php"));
    EXPECT_EQ(reply.body, "through") << reply.outcome.error;
    const auto tunnels = proxy.tunnels();
    // The count builds the expected list: 1 gives one entry with the portal's address, 0 gives an
    // empty list, meaning a direct connection.
    EXPECT_EQ(std::vector<std::string>(tunnels.begin() + static_cast<std::ptrdiff_t>(before), tunnels.end()),
              std::vector<std::string>(row.tunnels, target));
  }
}

TEST(HttpClient, FollowsARedirectOnceItsHeadersAreIn) {
  Portal portal;
  // Announces a large body, sends a little of it and then says nothing more until released.
  Reply stalled = test_support::redirect_reply("/landing");
  stalled.body = std::string(100000, 'r');
  stalled.pause_after = 18;
  portal.set("/moved", stalled);
  portal.set("/landing", test_support::text_reply("arrived"));
  HttpClient http;

  // Runs on its own thread so that the test can time it; a client that read the redirect's body to
  // the end would block here.
  auto call = std::async(std::launch::async, [&] { return http.get_text(portal.url("/moved")); });
  const bool answered = call.wait_for(test_support::kPatience) == std::future_status::ready;
  // Released before the assertion on purpose: if the client is still reading, this lets it finish,
  // and call.get() and the future's destructor cannot hang.
  portal.release_hung();
  const auto reply = call.get();
  ASSERT_TRUE(answered) << "waited for the redirect to be followed; saw the client still reading its body";
  EXPECT_TRUE(reply.outcome.ok()) << reply.outcome.error;
  EXPECT_EQ(reply.body, "arrived");
  ASSERT_EQ(portal.requests_to("/landing").size(), 1u);
  EXPECT_EQ(portal.requests_to("/landing")[0].header("Referer"), portal.url("/moved"));
}

// A keep-alive server on 127.0.0.1 for one connection: it answers every request on it with "ok"
// and notes when the client hangs up.
class HangUpWitness {
 public:
  // The thread starts in the body, after every member has been initialised, because serve() uses
  // the listener and the atomics at once.
  HangUpWitness() : listener_(test_support::loopback::listen(4, port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HangUpWitness() {
    // Wakes the thread wherever it waits: in accept, by a connection that asks nothing, or reading
    // a connection the client kept.
    stopping_ = true;
    // stopping_ is set before this connection is made, so a thread woken in accept by it sees the
    // flag and returns without serving.
    test_support::loopback::close(test_support::loopback::connect(port_));
    if (const auto connection = connection_.load(); connection != test_support::loopback::kNoSocket) {
      test_support::loopback::shut_down(connection);
    }
    // The listener is closed only after the join, since the thread may still be using it until
    // then.
    thread_.join();
    test_support::loopback::close(listener_);
  }
  HangUpWitness(const HangUpWitness&) = delete;
  HangUpWitness& operator=(const HangUpWitness&) = delete;

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/news.php"; }
  // A zero time point stands for "not yet", so the time and the fact that it is known are stored
  // in one atomic step.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> hung_up_at() const {
    const auto at = hung_up_at_.load();
    if (at == std::chrono::steady_clock::time_point{}) return std::nullopt;
    return at;
  }

 private:
  void serve() {
    const auto connection = test_support::loopback::accept(listener_);
    if (connection == test_support::loopback::kNoSocket) return;
    if (stopping_) {
      test_support::loopback::close(connection);
      return;
    }
    // Published so that the destructor can shut the connection down and end a receive that would
    // otherwise wait for the client.
    connection_ = connection;
    std::string pending;
    char buffer[4096];
    for (;;) {
      const auto got = test_support::loopback::receive(connection, buffer);
      if (got <= 0) break;
      // A request may arrive in several pieces, or more than one in a single read, so bytes are
      // gathered until a blank line ends the headers. What follows it stays as the start of the
      // next request. The requests here are GETs without a body.
      pending.append(buffer, static_cast<std::size_t>(got));
      for (auto end = pending.find("\r\n\r\n"); end != std::string::npos; end = pending.find("\r\n\r\n")) {
        pending.erase(0, end + 4);
        constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok";
        if (!test_support::loopback::send_all(connection, kReply)) break;
      }
    }
    // Taken as soon as the read ends, before any cleaning up, so that the time is as near to the
    // hang-up as possible.
    hung_up_at_ = std::chrono::steady_clock::now();
    // Cleared before the close, because once closed the socket's number may be given to another
    // one.
    connection_ = test_support::loopback::kNoSocket;
    test_support::loopback::close(connection);
  }

  // Must stay above listener_: members are initialised in order of declaration, and a later zero
  // would overwrite the port that listen() stores here.
  int port_ = 0;
  test_support::loopback::Socket listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<test_support::loopback::Socket> connection_{test_support::loopback::kNoSocket};
  std::atomic<std::chrono::steady_clock::time_point> hung_up_at_{};
  std::thread thread_;
};

TEST(HttpClient, ClosesAConnectionOnceItHasBeenIdleForTheLimit) {
  HangUpWitness server;
  HttpClient::Options options;
  options.idle_limit = std::chrono::seconds(1);
  HttpClient http(options);

  // Taken before the request, so the span measured below includes the request itself and cannot
  // come out shorter than the idle time.
  const auto asked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(http.get_text(server.url()).outcome.ok());
  // Nothing uses the client again: the connection must close by itself.
  ASSERT_TRUE(test_support::eventually([&] { return server.hung_up_at().has_value(); }))
      << "waited for the idle connection to close; it stayed open";
  EXPECT_GE(*server.hung_up_at() - asked_at, options.idle_limit) << "closed before it had been idle for the limit";
}

// Stops a request that is known to be waiting for its reply, then checks that the stop lasts: the
// same client refuses the next request, and the portal's count stays at one.
TEST(HttpClient, GivesUpTransfersInFlightOnAStopRequest) {
  Portal portal;
  Reply silent;
  silent.hang = true;
  portal.set("/stalled", silent);
  std::stop_source stop;
  HttpClient http({}, stop.get_token());

  HttpClient::TextReply reply;
  std::thread call([&] { reply = http.get_text(portal.url("/stalled")); });
  // Without this wait the stop could come before the request left, and the test would not show
  // that a transfer in flight is given up.
  await_request(portal, "/stalled");
  stop.request_stop();
  {
    // join() has no time limit of its own, so the watchdog covers a call that never returns. Its
    // scope ends right after the join; reply is read only then, when the thread can no longer
    // write to it.
    const test_support::Watchdog watchdog("the stalled request to return after the stop request");
    call.join();
  }
  EXPECT_EQ(reply.outcome.error, "Get \"" + portal.url("/stalled") + "\": request abandoned: the launcher is closing");

  const auto later = http.get_text(portal.url("/stalled"));
  EXPECT_FALSE(later.outcome.ok());
  EXPECT_EQ(portal.requests_to("/stalled").size(), 1u) << "later requests never leave";
}

}  // namespace
}  // namespace duskmire::net
