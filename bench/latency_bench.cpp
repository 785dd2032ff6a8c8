// duskmire-bench-latency: the update download at a real round-trip time. A relay of our own sits
// between the client and nginx (TLS with the bench's certificate, HTTP/2) and holds every byte for
// the delay in each direction before passing it on; it counts the connections it accepts, each of
// which is one TLS handshake. Side by side in one run, on the same files in the same order:
//
//   the launcher (App::DownloadUpdates) with 1 file in flight   vs  curl, one file after another
//   the launcher with N files in flight                          vs  curl --parallel --parallel-max N
//
//   duskmire-bench-latency WORK --nginx PATH --certificates DIR [--curl PATH] [--small N]
//       [--large N] [--large-mib N] [--delay-ms N] [--streams N] [--rounds N]
//
// The files (small ones of 1 to 64 KiB, large ones of --large-mib MiB, random bytes) are written
// under WORK once and kept for the next run with the same sizes.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench/bench_support.hpp"
#include "bench/delay_relay.hpp"
#include "update/check.hpp"
#include "update/file_hash.hpp"

namespace fs = std::filesystem;
using namespace duskmire::bench;

namespace {

constexpr const char* kUsage =
    "usage: duskmire-bench-latency WORK --nginx PATH --certificates DIR [--curl PATH] [--small N] [--large N] "
    "[--large-mib N] [--delay-ms N] [--streams N] [--rounds N]";

struct Files {
  std::map<std::string, std::string> manifest;  // key → CRC text
  std::uint64_t total_bytes = 0;
};

// Writes the files under `folder` unless a run with the same sizes did already.
Files make_files(const fs::path& folder, int small, int large, int large_mib) {
  const std::string recipe = std::to_string(small) + " " + std::to_string(large) + " " + std::to_string(large_mib);
  const fs::path stamp = folder / ".recipe";
  const fs::path manifest_file = folder / ".manifest.json";
  if (std::ifstream in(stamp); in) {
    std::string written;
    std::getline(in, written);
    if (written == recipe) {
      const auto saved = nlohmann::json::parse(std::ifstream(manifest_file));
      return {saved.at("files").get<std::map<std::string, std::string>>(), saved.at("bytes").get<std::uint64_t>()};
    }
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  fs::create_directories(folder / "small");
  fs::create_directories(folder / "large");
  std::mt19937_64 random(20261216);
  Files files;
  const auto write = [&](const std::string& key, std::size_t size) {
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    std::ofstream(folder / key, std::ios::binary) << bytes;
    files.manifest[key] = duskmire::update::crc_text(duskmire::update::crc32_update(
        0, {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
    files.total_bytes += size;
  };
  std::uniform_int_distribution<std::size_t> small_size(1024, 64 * 1024);
  for (int i = 0; i < small; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "small/%04d.dat", i);
    write(key, small_size(random));
  }
  for (int i = 0; i < large; ++i) write("large/" + std::to_string(i) + ".bin", std::size_t(large_mib) << 20);
  std::ofstream(manifest_file) << nlohmann::json{{"files", files.manifest}, {"bytes", files.total_bytes}}.dump();
  std::ofstream(stamp) << recipe << "\n";
  return files;
}

void start_afresh(const fs::path& folder) {
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  settle_writes();
}

void expect_complete(const Files& files, const fs::path& folder, const std::string& who) {
  const auto stale = duskmire::update::find_stale(folder, files.manifest);
  if (!stale.empty()) die(who + " left " + std::to_string(stale.size()) + " files wrong, first " + stale.front());
}

std::string handshakes(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " TLS handshake" : " TLS handshakes");
}

}  // namespace

int main(int argc, char** argv) {
  std::string work_arg, nginx, certificates, curl = "/usr/bin/curl";
  int small = 500, large = 3, large_mib = 20, delay_ms = 25, streams = 8, rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : (die(kUsage), 0); };
    if (arg == "--nginx" && i + 1 < argc) {
      nginx = argv[++i];
    } else if (arg == "--certificates" && i + 1 < argc) {
      certificates = argv[++i];
    } else if (arg == "--curl" && i + 1 < argc) {
      curl = argv[++i];
    } else if (arg == "--small") {
      small = number();
    } else if (arg == "--large") {
      large = number();
    } else if (arg == "--large-mib") {
      large_mib = number();
    } else if (arg == "--delay-ms") {
      delay_ms = number();
    } else if (arg == "--streams") {
      streams = number();
    } else if (arg == "--rounds") {
      rounds = number();
    } else if (work_arg.empty() && !arg.starts_with("-")) {
      work_arg = arg;
    } else {
      die(kUsage);
    }
  }
  if (work_arg.empty() || nginx.empty() || certificates.empty() || streams < 1) die(kUsage);

  const fs::path work = fs::absolute(work_arg);
  const fs::path site = work / "site";
  const Files files = make_files(site / "files", small, large, large_mib);
  fs::create_directories(site / "launcher_web_api");

  const Nginx server(nginx, site, work / "nginx",
                     NginxTls{.certificate = fs::path(certificates) / "server.pem",
                              .key = fs::path(certificates) / "server-key.pem"});
  const DelayRelay relay(server.port(), std::chrono::milliseconds(delay_ms));
  const std::string files_base = relay.base() + "/files";
  std::ofstream(site / "launcher_web_api" / "updater.php")
      << nlohmann::json{{"url", files_base}, {"files", files.manifest}}.dump();
  const std::string ca_file = (fs::path(certificates) / "ca.pem").string();

  // curl gets the same files in the same order as the launcher: the manifest's key order, which
  // an empty client folder makes the stale list's.
  const fs::path curl_folder = work / "curl";
  const fs::path curl_config = work / "curl.config";
  {
    std::ofstream config(curl_config);
    config << "silent\nno-progress-meter\nshow-error\nfail\ncreate-dirs\nhttp2\ncacert = \"" << ca_file << "\"\n";
    for (const auto& [key, crc] : files.manifest) {
      config << "url = \"" << files_base << "/" << key << "\"\noutput = \"" << (curl_folder / key).string() << "\"\n";
    }
  }
  const fs::path our_folder = work / "ours";

  std::map<std::string, std::size_t> handshakes_of;
  const auto counted = [&](const std::string& name, const std::function<void()>& run) {
    const std::size_t before = relay.accepted();
    const double seconds = time_seconds(run);
    handshakes_of[name] = relay.accepted() - before;
    return seconds;
  };
  const auto ours = [&](unsigned in_flight) {
    return [&, in_flight] {
      start_afresh(our_folder);
      // A launcher of its own for each run, as a player's start is: no connection open yet.
      duskmire::net::HttpClient::Options options;
      options.ca_file = ca_file;
      duskmire::app::App app(duskmire::app::endpoints_for(relay.base()), options, {}, in_flight);
      bool answered = false;
      const double seconds = counted("ours " + std::to_string(in_flight),
                                     [&] { answered = app.DownloadUpdates(our_folder.string()); });
      if (!answered) die("DownloadUpdates answered false");
      expect_complete(files, our_folder, "DownloadUpdates with " + std::to_string(in_flight) + " in flight");
      return seconds;
    };
  };
  const auto by_curl = [&](int in_flight) {
    return [&, in_flight] {
      start_afresh(curl_folder);
      std::vector<std::string> command = {curl, "--config", curl_config.string()};
      if (in_flight > 1) {
        command.insert(command.end(), {"--parallel", "--parallel-max", std::to_string(in_flight)});
      }
      const double seconds = counted("curl " + std::to_string(in_flight), [&] {
        if (!run_quietly(command)) die("curl failed");
      });
      expect_complete(files, curl_folder, "curl");
      return seconds;
    };
  };

  const std::size_t count = files.manifest.size();
  std::printf(
      "Update download at %d ms each way (a %d ms round trip) through a relay to nginx over TLS + HTTP/2: %d small "
      "files (1-64 KiB) and %d of %d MiB, %.0f MiB in all; median of %d rounds (%s)\n",
      delay_ms, 2 * delay_ms, small, large, large_mib, static_cast<double>(files.total_bytes) / (1 << 20), rounds,
      load_note().c_str());
  const auto times = interleaved_medians(
      rounds, {ours(1), by_curl(1), ours(static_cast<unsigned>(streams)), by_curl(streams)});
  const std::string n = std::to_string(streams);
  print_time("ours: App::DownloadUpdates, 1 file in flight", times[0], handshakes(handshakes_of["ours 1"]));
  print_time("baseline: curl, one file after another", times[1], handshakes(handshakes_of["curl 1"]));
  print_ratio("ratio ours / curl at 1 in flight (time)", times[0] / times[1], 1.05);
  std::printf("  our cost per file over curl's at 1 in flight: %.2f ms (target <= 1 ms: %s)\n",
              (times[0] - times[1]) / static_cast<double>(count) * 1000,
              (times[0] - times[1]) / static_cast<double>(count) <= 0.001 ? "met" : "NOT met");
  print_time("ours: App::DownloadUpdates, " + n + " files in flight", times[2], handshakes(handshakes_of["ours " + n]));
  print_time("baseline: curl --parallel --parallel-max " + n, times[3], handshakes(handshakes_of["curl " + n]));
  print_ratio("ratio ours / curl at " + n + " in flight (time)", times[2] / times[3], 1.25);

  start_afresh(our_folder);
  start_afresh(curl_folder);
  return 0;
}
