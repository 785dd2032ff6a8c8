// duskmire-bench-memory: how much the launcher's resident memory grows while it checks, and while
// it downloads, the largest file of the generated client (300 MiB in the full client).
//
//   duskmire-bench-memory DATA --nginx PATH
//
// A process of its own, so that nothing measured before has left freed memory behind that the
// measured work could reuse unseen. The peak (VmHWM) is set back to the current size before each
// step and read after it; the growth is the peak minus the size before. The process keeps to one
// processor, where the kernel's count of its resident pages is exact enough to reset the peak; the
// check's and the download's threads still run, one after another.
#include <cstdio>
#include <functional>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench/bench_support.hpp"
#include "update/check.hpp"

namespace fs = std::filesystem;
using namespace duskmire::bench;

namespace {

constexpr double kTargetMiB = 16;

// Runs the step and prints how far the resident size rose above where it stood before.
void measure(const std::string& label, std::uint64_t file_bytes, const std::function<void()>& step) {
  const std::uint64_t before = resident_bytes();
  if (!reset_peak_resident()) die("the kernel does not let the peak resident size be reset");
  step();
  const std::uint64_t peak = peak_resident_bytes();
  const double growth = static_cast<double>(peak > before ? peak - before : 0) / (1 << 20);
  char detail[96];
  std::snprintf(detail, sizeof detail, "%.1f MiB, %.2f%% of the file; target < %.0f MiB: %s", growth,
                100.0 * growth * (1 << 20) / static_cast<double>(file_bytes), kTargetMiB,
                growth < kTargetMiB ? "met" : "MISSED");
  std::printf("  %-52s %s\n", label.c_str(), detail);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, nginx;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nginx" && i + 1 < argc) {
      nginx = argv[++i];
    } else if (data.empty() && !arg.starts_with("-")) {
      data = arg;
    } else {
      die("usage: duskmire-bench-memory DATA --nginx PATH");
    }
  }
  if (data.empty() || nginx.empty()) die("usage: duskmire-bench-memory DATA --nginx PATH");
  // Before any thread starts, so that every page this process touches is counted in one place.
  if (!keep_to_one_processor()) die("cannot keep the benchmark to one processor (sched_setaffinity)");

  const Client client = load_client(data);
  std::size_t largest = 0;
  for (std::size_t i = 1; i < client.sizes.size(); ++i) {
    if (client.sizes[i] > client.sizes[largest]) largest = i;
  }
  const std::string key = client.paths[largest].lexically_relative(client.folder).generic_string();
  const std::uint64_t size = client.sizes[largest];

  const fs::path work = prepare_site(data, "memory-bench", client);
  const fs::path site = work / "site";
  const Nginx server(nginx, site, work / "nginx");
  std::ofstream(site / "launcher_web_api" / "updater.php")
      << nlohmann::json{{"url", server.base() + "/files"}, {"files", {{key, client.files.at(key)}}}}.dump();

  duskmire::app::App app(duskmire::app::endpoints_for(server.base()));
  const fs::path target = work / "client_files";
  std::printf("Resident memory growth of the launcher with a %.0f MiB file (%s)\n",
              static_cast<double>(size) / (1 << 20), key.c_str());
  measure("CheckForUpdates, the file up to date", size, [&] {
    if (app.CheckForUpdates(client.folder.string())) die("the client's largest file does not match its manifest");
  });
  measure("DownloadUpdates, the file missing", size, [&] {
    if (!app.DownloadUpdates(target.string())) die("DownloadUpdates answered false");
  });
  if (!duskmire::update::find_stale(target, {{key, client.files.at(key)}}).empty()) die("the download did not arrive whole");
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
