#include "bench/bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace duskmire::bench {

namespace fs = std::filesystem;

namespace {
// The server a benchmark runs, so that a benchmark that gives up midway does not leave it behind.
pid_t running_server = -1;

void stop_server(pid_t pid) {
  // QUIT lets the worker finish and leaves no stray process behind; the master waits for it.
  ::kill(pid, SIGQUIT);
  ::waitpid(pid, nullptr, 0);
}
}  // namespace

void die(const std::string& message) {
  std::cerr << "bench: " << message << "\n";
  if (running_server > 0) stop_server(running_server);
  std::exit(1);
}

fs::path prepare_site(const fs::path& data, const std::string& name, const Client& client) {
  const fs::path work = fs::absolute(data / name);
  const fs::path site = work / "site";
  std::error_code error;
  fs::remove_all(work, error);
  fs::create_directories(site / "launcher_web_api", error);
  fs::create_directory_symlink(fs::absolute(client.folder), site / "files", error);
  if (error) die("cannot prepare " + site.string() + ": " + error.message());
  return work;
}

Client load_client(const fs::path& data) {
  std::ifstream in(data / "manifest.json", std::ios::binary);
  if (!in || !fs::exists(data / "stamp")) {
    die("no generated client in " + data.string() + " (run duskmire-bench-client first)");
  }
  std::stringstream text;
  text << in.rdbuf();
  const auto manifest = nlohmann::json::parse(text.str(), nullptr, false);
  if (!manifest.is_object() || !manifest.contains("files")) die("unreadable " + (data / "manifest.json").string());

  Client client;
  client.folder = data / "client";
  client.files = manifest["files"].get<std::map<std::string, std::string>>();
  for (const auto& [key, crc] : client.files) {
    std::error_code error;
    client.paths.push_back(client.folder / key);
    client.sizes.push_back(fs::file_size(client.paths.back(), error));
    if (error) die("missing " + client.paths.back().string() + ": regenerate the client");
    client.total_bytes += client.sizes.back();
  }
  return client;
}

double time_seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::vector<double> interleaved_medians(int rounds, const std::vector<std::function<double()>>& measurements) {
  std::vector<std::vector<double>> times(measurements.size());
  for (int round = 0; round < rounds; ++round) {
    // Every other round backwards, so that no measurement always comes right after the same one.
    for (std::size_t step = 0; step < measurements.size(); ++step) {
      const std::size_t i = round % 2 == 0 ? step : measurements.size() - 1 - step;
      times[i].push_back(measurements[i]());
    }
  }
  std::vector<double> medians;
  for (auto& series : times) medians.push_back(median(series));
  return medians;
}

std::string load_note() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return "load average " + one + " " + five + " " + fifteen;
}

void print_time(const std::string& label, double seconds, const std::string& detail) {
  std::printf("  %-52s %8.3f s%s%s\n", label.c_str(), seconds, detail.empty() ? "" : "   ", detail.c_str());
}

void print_ratio(const std::string& label, double ratio, std::optional<double> at_most) {
  if (at_most) {
    std::printf("  %-52s %8.2f     target <= %.2f: %s\n", label.c_str(), ratio, *at_most,
                ratio <= *at_most ? "met" : "MISSED");
  } else {
    std::printf("  %-52s %8.2f\n", label.c_str(), ratio);
  }
  std::fflush(stdout);
}

void settle_writes() { ::sync(); }

bool evict_from_page_cache(const std::filesystem::path& file) {
  const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  const bool evicted = ::fdatasync(descriptor) == 0 && ::posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ::close(descriptor);
  return evicted;
}

std::optional<std::uint64_t> storage_read_bytes() {
  std::ifstream io("/proc/self/io");
  std::string field;
  std::uint64_t value = 0;
  while (io >> field >> value) {
    if (field == "read_bytes:") return value;
  }
  return std::nullopt;
}

bool drop_caches() {
  ::sync();
  std::ofstream control("/proc/sys/vm/drop_caches");
  if (!control) return false;
  control << "3\n";
  control.close();
  return static_cast<bool>(control);
}

namespace {

std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::stoull(line.substr(length + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

std::uint64_t resident_bytes() { return status_kib("VmRSS"); }
std::uint64_t peak_resident_bytes() { return status_kib("VmHWM"); }

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5\n";
  clear.close();
  return static_cast<bool>(clear) && peak_resident_bytes() <= resident_bytes() + 64 * 1024;
}

bool keep_to_one_processor() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
  }
  return false;
}

void read_everything(const Client& client, unsigned threads, std::size_t buffer_bytes) {
  // The same cut as the check's: ranges of 8 MiB for files above 16 MiB, each through its own
  // descriptor.
  constexpr std::uint64_t kRange = std::uint64_t{8} << 20;
  struct Unit {
    std::size_t file;
    std::uint64_t offset;
    std::uint64_t length;  // 0: to the end
  };
  std::vector<Unit> units;
  for (std::size_t i = 0; i < client.paths.size(); ++i) {
    if (client.sizes[i] <= 2 * kRange) {
      units.push_back({i, 0, 0});
      continue;
    }
    for (std::uint64_t offset = 0; offset < client.sizes[i]; offset += kRange) {
      units.push_back({i, offset, offset + kRange < client.sizes[i] ? kRange : 0});
    }
  }
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    struct Free {
      void operator()(unsigned char* bytes) const { ::operator delete[](bytes, std::align_val_t{4096}); }
    };
    const std::unique_ptr<unsigned char[], Free> buffer(
        static_cast<unsigned char*>(::operator new[](buffer_bytes, std::align_val_t{4096})));
    for (std::size_t u = next++; u < units.size(); u = next++) {
      const Unit& unit = units[u];
      const int fd = ::open(client.paths[unit.file].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) die("cannot open " + client.paths[unit.file].string());
      std::uint64_t offset = unit.offset;
      const std::uint64_t end = unit.length == 0 ? UINT64_MAX : unit.offset + unit.length;
      while (offset < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, end - offset));
        const ssize_t count = unit.offset == 0 && unit.length == 0
                                  ? ::read(fd, buffer.get(), want)
                                  : ::pread(fd, buffer.get(), want, static_cast<off_t>(offset));
        if (count <= 0) break;
        offset += static_cast<std::uint64_t>(count);
      }
      ::close(fd);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(worker);
  worker();
  for (auto& helper : helpers) helper.join();
}

namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    die("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

pid_t spawn(const std::vector<std::string>& command, bool quiet) {
  std::vector<char*> argv;
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // not outliving a benchmark that was killed
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
    }
    ::execv(argv[0], argv.data());
    std::perror(argv[0]);
    std::_Exit(127);
  }
  return pid;
}

// Keep-alive long enough for thousands of files on one connection, sendfile as a download server
// would use it, no log of each request.
std::string nginx_config(const fs::path& run_dir, const fs::path& root, int port, const std::optional<NginxTls>& tls,
                         const fs::path& access_log, const std::string& directives) {
  const std::string run = run_dir.string();
  std::string config;
  config += "daemon off;\nworker_processes 1;\npid " + run + "/nginx.pid;\nerror_log " + run + "/error.log warn;\n";
  // Started by root, nginx hands its workers to an unprivileged user, who may not get through the
  // folders above the checkout (a home folder is often 0700). The workers run as whoever runs the
  // benchmark, who made the files. (Not root, nginx keeps its user and ignores the directive.)
  if (::geteuid() == 0) {
    const passwd* account = ::getpwuid(::geteuid());
    const group* account_group = ::getgrgid(::getegid());
    if (account != nullptr && account_group != nullptr) {
      config += std::string("user ") + account->pw_name + " " + account_group->gr_name + ";\n";
    }
  }
  config += "events { worker_connections 64; }\n";
  config += "http {\n  sendfile on;\n  tcp_nopush on;\n";
  if (access_log.empty()) {
    config += "  access_log off;\n";
  } else {
    config += "  log_format served '$status $bytes_sent $request_uri';\n";
    config += "  access_log " + fs::absolute(access_log).string() + " served;\n";
  }
  config += "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n";
  for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config += std::string("  ") + kind + "_temp_path " + run + "/" + kind + ";\n";
  }
  config += "  default_type application/octet-stream;\n";
  config += "  server {\n    listen 127.0.0.1:" + std::to_string(port) + (tls ? " ssl http2" : "") + ";\n";
  if (tls) {
    config += "    ssl_certificate " + fs::absolute(tls->certificate).string() + ";\n";
    config += "    ssl_certificate_key " + fs::absolute(tls->key).string() + ";\n";
    // Many small files in flight on one connection, as a download server would allow.
    config += "    http2_max_concurrent_streams 128;\n";
  }
  config += "    root " + root.string() + ";\n";
  if (!directives.empty()) config += "    " + directives + "\n";
  config += "    location = /launcher_web_api/updater.php { default_type application/json; }\n  }\n}\n";
  return config;
}

}  // namespace

Nginx::Nginx(const fs::path& program, const fs::path& root, const fs::path& run_dir, std::optional<NginxTls> tls,
             const fs::path& access_log, const std::string& directives)
    : run_dir_(run_dir), tls_(tls.has_value()) {
  std::error_code error;
  fs::create_directories(run_dir, error);
  // A port found free can be taken by someone else before nginx binds it: then try another.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    std::ofstream(run_dir / "nginx.conf") << nginx_config(run_dir, fs::absolute(root), port_, tls, access_log,
                                                          directives);
    const pid_t pid = spawn({program.string(), "-e", (run_dir / "error.log").string(), "-p", run_dir.string(), "-c",
                             (run_dir / "nginx.conf").string()},
                            false);
    // A busy machine can take seconds to start it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (accepts_connections(port_)) {
        pid_ = pid;
        running_server = pid;
        break;
      }
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it ended: most likely the port was taken
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) die("nginx did not accept connections within 60 s (5 ports tried); see " + (run_dir / "error.log").string());
}

Nginx::~Nginx() {
  running_server = -1;
  stop_server(pid_);
}

std::string Nginx::base() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }

bool run_quietly(const std::vector<std::string>& command) {
  const pid_t pid = spawn(command, true);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace duskmire::bench
