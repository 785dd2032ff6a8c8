#include "support/nginx_server.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/loopback_socket.hpp"
#include "support/waiting.hpp"

namespace duskmire::test_support {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

std::string config(const std::filesystem::path& run, const std::filesystem::path& root, int port,
                   const std::string& directives) {
  const std::string dir = run.string();
  std::string text = "daemon off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n";
  // Started by root, nginx hands its workers to an unprivileged user, who could not enter the
  // test's private folder: the workers run as whoever runs the test.
  if (::geteuid() == 0) {
    const passwd* account = ::getpwuid(::geteuid());
    const group* account_group = ::getgrgid(::getegid());
    if (account != nullptr && account_group != nullptr) {
      text += std::string("user ") + account->pw_name + " " + account_group->gr_name + ";\n";
    }
  }
  text += "events { worker_connections 64; }\nhttp {\n";
  text += "  log_format asked '$status $bytes_sent \"$http_range\" \"$http_if_range\" $request_uri';\n";
  text += "  access_log " + dir + "/access.log asked;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    text += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
  }
  text += "  default_type application/octet-stream;\n";
  text += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root.string() + ";\n";
  text += "    " + directives + "\n  }\n}\n";
  return text;
}

}  // namespace

bool NginxServer::installed() { return ::access(kNginx, X_OK) == 0; }

NginxServer::NginxServer(const std::filesystem::path& root, const std::filesystem::path& run_dir,
                         std::string directives)
    : run_dir_(std::filesystem::absolute(run_dir)) {
  std::filesystem::create_directories(run_dir_);
  // A port found free may be taken before nginx binds it: then another is tried.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    const loopback::Socket probe = loopback::listen(1, port_);
    loopback::close(probe);
    std::ofstream(run_dir_ / "nginx.conf") << config(run_dir_, std::filesystem::absolute(root), port_, directives);
    const std::string conf = (run_dir_ / "nginx.conf").string();
    const std::string prefix = run_dir_.string();
    const std::string error_log = (run_dir_ / "error.log").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // not outliving a test program that was killed
      ::execl(kNginx, kNginx, "-e", error_log.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    bool ended = false;
    const bool listening = eventually([&] {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) ended = true;
      if (ended) return true;
      const loopback::Socket connection = loopback::connect(port_);
      if (connection == loopback::kNoSocket) return false;
      loopback::close(connection);
      return true;
    });
    if (listening && !ended) {
      pid_ = pid;
      return;
    }
    if (!ended) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  failure_ = "nginx took no connections (5 ports tried); see " + (run_dir_ / "error.log").string();
}

NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);  // lets the worker finish and leaves no process behind
  ::waitpid(pid_, nullptr, 0);
}

std::vector<std::string> NginxServer::log_lines() const {
  std::ifstream in(run_dir_ / "access.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace duskmire::test_support
