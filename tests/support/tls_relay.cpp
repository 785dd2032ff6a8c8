// duskmire-tls-relay: HTTPS in front of the Windows tests' plain HTTP portal. The Windows build
// has no OpenSSL, and its client speaks TLS through Schannel; this Linux program, run beside the
// tests under Wine, ends TLS with the test certificates on 127.0.0.1 and passes the bytes on to
// the portal inside the test program. So the Windows client's certificate checks, handshake and
// proxy tunnel meet a real TLS server, while the test keeps its portal's replies and records.
//
//   duskmire-tls-relay start STATE_DIR   starts the relay in the background; it writes its
//                                        control port to STATE_DIR/port and its process number
//                                        to STATE_DIR/pid, then this command returns
//   duskmire-tls-relay stop STATE_DIR    ends it
//
// A test connects to the control port and sends the portal's port as a line, optionally followed by
// a blank and the name of the server certificate to show (server.pem when none is named; the test
// certificates with revocation addresses are the others); the relay answers with a line holding
// the TLS port, and listens there for as long as the control connection stays open. STATE_DIR/ca
// names the root certificate the relay's certificates are signed with, STATE_DIR/certificates
// their folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const std::string kCertificates = DUSKMIRE_TEST_CERTIFICATES;
// A relay whose tests ended without stopping it (an interrupted run) ends by itself.
constexpr auto kIdleLimit = std::chrono::minutes(10);

int listen_on_loopback(int& port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 64) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(socket);
    return -1;
  }
  port = ntohs(address.sin_port);
  return socket;
}

int connect_to_loopback(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  const int one = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return socket;
}

bool send_all(int socket, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(socket, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// One client connection: the TLS side to the client, plain TCP to the portal, bytes passed both
// ways until either side ends.
void relay_connection(SSL_CTX* context, int client, int portal_port) {
  SSL* tls = SSL_new(context);
  SSL_set_fd(tls, client);
  const int portal = SSL_accept(tls) == 1 ? connect_to_loopback(portal_port) : -1;
  if (portal >= 0) {
    char buffer[16384];
    bool open = true;
    while (open) {
      // Bytes OpenSSL has already decrypted are not on the socket any more: take them first.
      if (SSL_pending(tls) == 0) {
        pollfd waiting[] = {{client, POLLIN, 0}, {portal, POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if ((waiting[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          const ssize_t got = ::recv(portal, buffer, sizeof buffer, 0);
          if (got <= 0 || SSL_write(tls, buffer, static_cast<int>(got)) <= 0) break;
          continue;
        }
        if ((waiting[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      }
      const int got = SSL_read(tls, buffer, sizeof buffer);
      open = got > 0 && send_all(portal, buffer, static_cast<std::size_t>(got));
    }
    ::close(portal);
    SSL_shutdown(tls);
  }
  SSL_free(tls);
  ::close(client);
}

// A TLS server context showing the test certificate `name` (with the one test key), or nullptr.
SSL_CTX* context_for(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, SSL_CTX*> contexts;  // kept for the relay's life
  if (name.empty() || name.find('/') != std::string::npos) return nullptr;
  const std::lock_guard lock(mutex);
  if (const auto found = contexts.find(name); found != contexts.end()) return found->second;
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr || SSL_CTX_use_certificate_chain_file(context, (kCertificates + "/" + name).c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, (kCertificates + "/server-key.pem").c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    SSL_CTX_free(context);
    return nullptr;
  }
  contexts[name] = context;
  return context;
}

// One control connection: a TLS listener for the portal it names, open as long as the
// connection is.
void serve_control(int control, std::atomic<int>& open_controls) {
  std::string line;
  char byte = 0;
  while (line.size() < 200 && ::recv(control, &byte, 1, 0) == 1 && byte != '\n') line += byte;
  const int portal_port = std::atoi(line.c_str());
  const auto blank = line.find(' ');
  SSL_CTX* const context = context_for(blank == std::string::npos ? "server.pem" : line.substr(blank + 1));
  int tls_port = 0;
  const int listener = portal_port > 0 && context != nullptr ? listen_on_loopback(tls_port) : -1;
  if (listener >= 0) {
    const std::string answer = std::to_string(tls_port) + "\n";
    if (send_all(control, answer.data(), answer.size())) {
      std::thread accepting([context, listener, portal_port] {
        for (;;) {
          const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
          }
          std::thread(relay_connection, context, client, portal_port).detach();
        }
      });
      // Until the test hangs up.
      while (::recv(control, &byte, 1, 0) > 0) {
      }
      ::shutdown(listener, SHUT_RDWR);
      accepting.join();
    }
    ::close(listener);
  }
  ::close(control);
  --open_controls;
}

int run_relay(const fs::path& state) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that hangs up mid-write ends its connection, not the relay
  if (context_for("server.pem") == nullptr) return 1;
  int control_port = 0;
  const int listener = listen_on_loopback(control_port);
  if (listener < 0) return 1;
  {
    // Written whole, then renamed: whoever reads the port file finds a whole number.
    std::ofstream(state / "ca") << kCertificates << "/ca.pem\n";
    std::ofstream(state / "certificates") << kCertificates << "\n";
    std::ofstream(state / "pid.part") << ::getpid() << "\n";
    fs::rename(state / "pid.part", state / "pid");
    std::ofstream(state / "port.part") << control_port << "\n";
    fs::rename(state / "port.part", state / "port");
  }
  std::atomic<int> open_controls{0};
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    pollfd waiting{listener, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, 10000);
    if (ready < 0 && errno != EINTR) return 1;
    if (ready <= 0) {
      if (open_controls > 0) idle_since = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - idle_since > kIdleLimit) return 0;
      continue;
    }
    const int control = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (control < 0) continue;
    ++open_controls;
    idle_since = std::chrono::steady_clock::now();
    std::thread(serve_control, control, std::ref(open_controls)).detach();
  }
}

int start(const fs::path& state) {
  std::error_code error;
  fs::create_directories(state, error);
  fs::remove(state / "port", error);
  fs::remove(state / "pid", error);
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    // The relay outlives this command, whose caller (ctest) waits for its output to end.
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::_Exit(run_relay(state));
  }
  // Until the relay has said where it listens, or has failed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(state / "port")) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      std::cerr << "duskmire-tls-relay: the relay ended at start (status " << status << ")\n";
      return 1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      std::cerr << "duskmire-tls-relay: waited 60 s for the relay to write " << (state / "port") << "\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream port(state / "port");
  std::cout << "TLS relay listening for control connections on 127.0.0.1:" << port.rdbuf();
  return 0;
}

int stop(const fs::path& state) {
  pid_t pid = 0;
  std::ifstream(state / "pid") >> pid;
  std::error_code error;
  fs::remove(state / "port", error);
  fs::remove(state / "pid", error);
  if (pid > 0) ::kill(pid, SIGTERM);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command == "start") return start(argv[2]);
  if (command == "stop") return stop(argv[2]);
  std::cerr << "usage: duskmire-tls-relay start|stop STATE_DIR\n";
  return 2;
}
