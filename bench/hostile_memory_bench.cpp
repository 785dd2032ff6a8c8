// duskmire-bench-hostile: what hostile input costs the launcher. Each case runs in a process of
// its own, so that its peak resident size is its own: the update manifest read by the start-up
// check (App::CheckForUpdates, through the bridge's binding, its answer encoded as the page would
// receive it) from nginx on loopback, and the bridge's call reader given a deeply nested call.
// Each line prints the input's size, the peak growth of the resident size over the process's size
// before the case, the resident size left once the case has returned, and the peak's ratio to the
// input.
//
//   duskmire-bench-hostile WORK --nginx PATH [--entries N] [--brackets-mib N] [--depth N]...
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench/bench_support.hpp"
#include "bridge/call_message.hpp"

namespace fs = std::filesystem;
using namespace duskmire::bench;

namespace {

constexpr const char* kUsage =
    "usage: duskmire-bench-hostile WORK --nginx PATH [--entries N] [--brackets-mib N] [--depth N]...";
// The operator's key of the tests (tests/e2e/signing/test.pub): a launcher built with a key reads
// the whole manifest before it can tell that nobody signed it.
constexpr const char* kSomeKey = "DfQ9b7pgKUS2HOd/DxQRhdas7Q/DHhu/NDQzoDIko+0=";

struct Figures {
  double peak_growth_mib = 0;
  double left_mib = 0;  // resident growth once the case has returned and freed what it held
  bool ended = false;   // false: the process died (a signal), the figures mean nothing
  int signal = 0;
};

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Runs `work` in a child process and reads its figures back through a pipe.
Figures in_child(const std::function<void()>& work) {
  int channel[2];
  if (::pipe(channel) != 0) die("no pipe");
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    const std::uint64_t before = resident_bytes();
    work();
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const std::uint64_t peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
    const std::uint64_t after = resident_bytes();
    const std::string text = std::to_string(peak > before ? peak - before : 0) + " " +
                             std::to_string(after > before ? after - before : 0) + "\n";
    if (::write(channel[1], text.data(), text.size()) < 0) std::_Exit(3);
    std::_Exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[128];
  for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Figures figures;
  if (WIFSIGNALED(status)) {
    figures.signal = WTERMSIG(status);
    return figures;
  }
  unsigned long long peak = 0, left = 0;
  if (std::sscanf(text.c_str(), "%llu %llu", &peak, &left) == 2) {
    figures.ended = true;
    figures.peak_growth_mib = mib(peak);
    figures.left_mib = mib(left);
  }
  return figures;
}

void print_case(const std::string& label, std::uint64_t input_bytes, const Figures& figures) {
  if (!figures.ended) {
    std::printf("  %-46s input %8.1f MiB   the process died (signal %d)\n", label.c_str(), mib(input_bytes),
                figures.signal);
  } else {
    std::printf("  %-46s input %8.1f MiB   peak +%8.1f MiB   left +%7.1f MiB   peak/input %6.2f\n", label.c_str(),
                mib(input_bytes), figures.peak_growth_mib, figures.left_mib,
                figures.peak_growth_mib / std::max(mib(input_bytes), 1e-9));
  }
  std::fflush(stdout);
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path.string());
}

// The start-up check as the page asks for it: the bound method, its answer as the JSON text the
// bridge hands the page.
void check_through_the_bridge(const std::string& base, const std::string& key, const fs::path& client) {
  duskmire::app::Endpoints endpoints = duskmire::app::endpoints_for(base);
  endpoints.manifest_key = key;
  duskmire::app::App app(endpoints);
  const auto bound = app.bind();
  for (const auto& method : bound.methods) {
    if (method.name != "CheckForUpdates") continue;
    const std::string answer = method.invoke({client.string()}).dump();
    if (answer.empty()) std::_Exit(4);  // never die() here: it would stop the parent's nginx
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string work_text, nginx;
  std::size_t entries = 2'000'000;
  std::size_t brackets_mib = 255;
  std::vector<std::size_t> depths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nginx" && i + 1 < argc) {
      nginx = argv[++i];
    } else if (arg == "--entries" && i + 1 < argc) {
      entries = std::stoul(argv[++i]);
    } else if (arg == "--brackets-mib" && i + 1 < argc) {
      brackets_mib = std::stoul(argv[++i]);
    } else if (arg == "--depth" && i + 1 < argc) {
      depths.push_back(std::stoul(argv[++i]));
    } else if (work_text.empty() && !arg.starts_with("-")) {
      work_text = arg;
    } else {
      die(kUsage);
    }
  }
  if (work_text.empty() || nginx.empty()) die(kUsage);
  if (depths.empty()) depths = {12'700, 1'000'000};

  const fs::path work = fs::absolute(work_text);
  std::error_code ignored;
  fs::remove_all(work, ignored);
  const fs::path site = work / "site";
  fs::create_directories(site / "launcher_web_api");
  // Whatever the launcher remembers between runs goes here, not into the user's own state.
  ::setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);
  const Nginx server(nginx, site, work / "nginx");
  const fs::path manifest = site / "launcher_web_api" / "updater.php";
  const fs::path client = work / "client_files";

  std::printf("Memory of hostile input, each case in a process of its own (%s)\n", load_note().c_str());

  write_text(manifest, std::string(brackets_mib << 20, '['));
  print_case(std::to_string(brackets_mib) + " MiB of \"[\", start-up check", brackets_mib << 20,
             in_child([&] { check_through_the_bridge(server.base(), "", client); }));
  print_case(std::to_string(brackets_mib) + " MiB of \"[\", launcher with a key", brackets_mib << 20,
             in_child([&] { check_through_the_bridge(server.base(), kSomeKey, client); }));

  {
    std::string body = "{\"url\":\"" + server.base() + "/files\",\"files\":{";
    char entry[64];
    for (std::size_t i = 0; i < entries; ++i) {
      std::snprintf(entry, sizeof entry, "%s\"d%02zu/f%07zu\":\"00000000\"", i == 0 ? "" : ",", i % 50, i);
      body += entry;
    }
    body += "}}";
    write_text(manifest, body);
    const std::string label = std::to_string(entries) + " entries";
    print_case(label + ", start-up check", body.size(),
               in_child([&] { check_through_the_bridge(server.base(), "", client); }));
    print_case(label + ", launcher with a key", body.size(),
               in_child([&] { check_through_the_bridge(server.base(), kSomeKey, client); }));
  }

  for (const std::size_t depth : depths) {
    const std::string text = R"({"secret":"s","id":1,"object":"App","method":"FetchNews","args":[)" +
                             std::string(depth, '[') + std::string(depth, ']') + "]}";
    print_case(std::to_string(depth) + " nested arguments, bridge call", text.size(), in_child([&] {
                 const auto call = duskmire::bridge::read_call_message(text, "s");
                 if (call) (void)duskmire::bridge::decode_arguments(*call, 0);
               }));
  }
  fs::remove_all(work, ignored);
  return 0;
}
