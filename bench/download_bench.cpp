// duskmire-bench-download: the update download against the curl command line, on the same
// loopback nginx, the same files, in the same order, one after another on one connection.
//
//   duskmire-bench-download DATA --nginx PATH [--curl PATH] [--rounds N]
//
// Ours is App::DownloadUpdates into an empty client folder, exactly as the page calls it: both
// manifest requests, the check (every file missing), then every file fetched into a temporary
// file and renamed. Each run starts with the target folder gone and dirty pages written back;
// both results are checked against the manifest afterwards (not timed).
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench/bench_support.hpp"
#include "update/check.hpp"

namespace fs = std::filesystem;
using namespace duskmire::bench;

namespace {

constexpr const char* kUsage = "usage: duskmire-bench-download DATA --nginx PATH [--curl PATH] [--rounds N]";

void expect_complete(const Client& client, const fs::path& folder, const std::string& who) {
  const auto stale = duskmire::update::find_stale(folder, client.files);
  if (!stale.empty()) die(who + " left " + std::to_string(stale.size()) + " files wrong, first " + stale.front());
}

void start_afresh(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  settle_writes();
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, nginx, curl = "/usr/bin/curl";
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--nginx" && i + 1 < argc) {
      nginx = argv[++i];
    } else if (arg == "--curl" && i + 1 < argc) {
      curl = argv[++i];
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::stoi(argv[++i]);
    } else if (data.empty() && !arg.starts_with("-")) {
      data = arg;
    } else {
      die(kUsage);
    }
  }
  if (data.empty() || nginx.empty()) die(kUsage);

  const Client client = load_client(data);
  const fs::path work = prepare_site(data, "download-bench", client);
  const fs::path site = work / "site";

  const Nginx server(nginx, site, work / "nginx");
  const std::string files_base = server.base() + "/files";
  std::ofstream(site / "launcher_web_api" / "updater.php")
      << nlohmann::json{{"url", files_base}, {"files", client.files}}.dump();

  // The same files in the same order as the service fetches them: an empty folder makes every
  // key stale, in the check's walk order, which is the manifest's key order.
  const fs::path curl_folder = work / "curl";
  const fs::path curl_config = work / "curl.config";
  {
    std::ofstream config(curl_config);
    config << "silent\nshow-error\ncreate-dirs\n";
    for (const auto& [key, crc] : client.files) {
      config << "url = \"" << files_base << "/" << key << "\"\noutput = \"" << (curl_folder / key).string() << "\"\n";
    }
  }
  const fs::path our_folder = work / "ours";
  duskmire::app::App app(duskmire::app::endpoints_for(server.base()));

  const auto ours = [&] {
    start_afresh(our_folder);
    bool answered = false;
    const double seconds = time_seconds([&] { answered = app.DownloadUpdates(our_folder.string()); });
    if (!answered) die("DownloadUpdates answered false");
    expect_complete(client, our_folder, "DownloadUpdates");
    return seconds;
  };
  const auto baseline = [&] {
    start_afresh(curl_folder);
    const double seconds = time_seconds([&] {
      if (!run_quietly({curl, "--config", curl_config.string()})) die("curl failed");
    });
    expect_complete(client, curl_folder, "curl");
    return seconds;
  };

  std::printf("Update download: %zu files, %.0f MiB from nginx on 127.0.0.1, to disk; median of %d rounds (%s)\n",
              client.paths.size(), static_cast<double>(client.total_bytes) / (1 << 20), rounds, load_note().c_str());
  const auto times = interleaved_medians(rounds, {ours, baseline});
  const auto rate = [&](double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f MB/s", static_cast<double>(client.total_bytes) / seconds / 1e6);
    return std::string(text);
  };
  print_time("ours: App::DownloadUpdates", times[0], rate(times[0]));
  print_time("baseline: curl --config, one connection", times[1], rate(times[1]));
  print_ratio("ratio ours / curl (time)", times[0] / times[1], 1.0);

  start_afresh(our_folder);
  start_afresh(curl_folder);
  return 0;
}
