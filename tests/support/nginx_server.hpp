// nginx (Debian's nginx-light) on 127.0.0.1 for tests, with a configuration of the test's own:
// a real download server, range requests and all, serving one folder. Every request is logged as
// <status> <bytes sent> "<Range>" "<If-Range>" <URI>, so that a test can see what was asked.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace duskmire::test_support {

class NginxServer {
 public:
  // `directives` go into the server block as they are (for instance "max_ranges 0;").
  NginxServer(const std::filesystem::path& root, const std::filesystem::path& run_dir, std::string directives = {});
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Whether nginx is installed where Debian puts it.
  static bool installed();
  // Whether it took connections: when not, `failure` says why.
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The access log's lines so far (nginx writes each once its reply has gone out).
  [[nodiscard]] std::vector<std::string> log_lines() const;

 private:
  std::filesystem::path run_dir_;
  int port_ = 0;
  int pid_ = -1;
  std::string failure_;
};

}  // namespace duskmire::test_support
