// duskmire-bench-delta: a changed archive brought up to date by its changed bytes, side by side
// with zsync (Debian's zsyncmake + zsync) on the same files and the same nginx, and with the
// whole-file download. Two changes of a generated archive (bench/synthetic_archive.hpp):
//
//   three:      256 KiB overwritten at 10 MiB, 512 KiB inserted at 100 MiB, 256 KiB overwritten
//               at 200 MiB (offsets of a 256 MiB archive, scaled for smaller ones)
//   scattered:  1 % of the bytes overwritten, in pieces of --piece-kib KiB at pseudo-random offsets
//
// Each through nginx on loopback and through a relay that holds every byte --delay-ms each way.
// Bytes served and requests are counted from nginx's own access log (headers and index included).
// Beside the engine alone, the launcher's own download (App::DownloadUpdates from a manifest that
// offers the index): what a player gets, the manifest requests, the check of the old copy and the
// rename included. Then the resume case: a download of the whole file cut at 90 %, and what the
// next run fetches.
//
//   duskmire-bench-delta WORK --nginx PATH [--zsync PATH] [--zsyncmake PATH] [--mib N]
//       [--piece-kib N] [--delay-ms N] [--rounds N]
//   duskmire-bench-delta WORK --nginx PATH --sweep [--mib N] [--piece-kib N]   (chunk parameters)
//
// DUSKMIRE_BENCH_PROFILE=quick takes a 32 MiB archive and one round.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bench/delay_relay.hpp"
#include "app/app.hpp"
#include "bench/synthetic_archive.hpp"
#include "log/launcher_log.hpp"
#include "net/http_client.hpp"
#include "update/delta_apply.hpp"
#include "update/delta_index.hpp"
#include "update/file_hash.hpp"
#include "update/manifest.hpp"
#include "update/sha256.hpp"
#include "update/temporaries.hpp"

namespace fs = std::filesystem;
using namespace duskmire::bench;
namespace delta = duskmire::update::delta;
using duskmire::net::HttpClient;

namespace {

constexpr const char* kUsage =
    "usage: duskmire-bench-delta WORK --nginx PATH [--zsync PATH] [--zsyncmake PATH] [--mib N] [--piece-kib N] "
    "[--delay-ms N] [--rounds N] [--sweep]";

std::string with_commas(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  duskmire::update::Sha256 sha;
  std::string buffer(1 << 20, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return sha.text();
}

std::string crc_of_file(const fs::path& path) {
  std::error_code error;
  const std::string crc = duskmire::update::getFileHash(path, error);
  if (error) die("cannot hash " + path.string() + ": " + error.message());
  return crc;
}

struct Case {
  std::string name;
  std::string description;
  std::vector<ArchiveEdit> edits;
  fs::path file;         // in the site
  std::string crc;
  std::string sha256;
  std::string index_sha256;
  std::uint64_t index_bytes = 0;
  std::uint64_t zsync_bytes = 0;  // of its .zsync file
};

// nginx's access log, read on from where the last reading ended. A request to a marker address,
// made after the measured run, shows that every request before it has been logged.
class ServedBytes {
 public:
  ServedBytes(fs::path log, std::string direct_base) : log_(std::move(log)), base_(std::move(direct_base)) {}

  struct Served {
    std::uint64_t bytes = 0;
    unsigned requests = 0;
    std::vector<std::string> lines;
  };

  Served since_last() {
    const std::string marker = "/served-marker-" + std::to_string(++markers_);
    HttpClient http;
    static_cast<void>(http.get_text(base_ + marker));
    Served served;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::ifstream in(log_);
      in.seekg(static_cast<std::streamoff>(offset_));
      std::string line;
      Served seen;
      std::uint64_t consumed = offset_;
      bool found = false;
      while (std::getline(in, line)) {
        consumed += line.size() + 1;
        if (line.ends_with(" " + marker)) {
          found = true;
          break;
        }
        unsigned status = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str(), "%u %llu", &status, &bytes) == 2) {
          seen.bytes += bytes;
          ++seen.requests;
          seen.lines.push_back(line);
        }
      }
      if (found) {
        offset_ = consumed;
        return seen;
      }
      if (std::chrono::steady_clock::now() > deadline) die("nginx never logged " + marker);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return served;
  }

 private:
  fs::path log_;
  std::string base_;
  std::uint64_t offset_ = 0;
  unsigned markers_ = 0;
};

struct Run {
  double seconds = 0;
  ServedBytes::Served served;
  delta::ApplyResult result;
  std::uint64_t peak_growth = 0;
  // What the apply made the kernel read from storage, where the kernel counts it.
  std::optional<std::uint64_t> storage_read;
};

// Writes the archive, its two changed versions, their indexes and .zsync files, unless a run with
// the same recipe did already.
std::vector<Case> prepare(const fs::path& work, std::uint64_t size, std::uint64_t piece, const std::string& zsyncmake) {
  const std::uint64_t count = (size / 100 + piece - 1) / piece;
  std::vector<Case> cases = {
      {.name = "three",
       .description = "256 KiB overwritten at " + std::to_string(three_changes(size)[0].offset >> 20) +
                      " MiB, 512 KiB inserted at " + std::to_string(three_changes(size)[1].offset >> 20) +
                      " MiB, 256 KiB overwritten at " + std::to_string(three_changes(size)[2].offset >> 20) + " MiB",
       .edits = three_changes(size)},
      {.name = "scattered",
       .description = "1 % of its bytes overwritten: " + std::to_string(count) + " pieces of " +
                      std::to_string(piece >> 10) + " KiB at pseudo-random offsets",
       .edits = scattered_changes(size, piece, count)},
  };
  const fs::path site = work / "site";
  const std::string recipe = std::to_string(size) + " " + std::to_string(piece) + " " +
                             std::to_string(delta::kDefaultChunking.min_size) + "/" +
                             std::to_string(delta::kDefaultChunking.average_size) + "/" +
                             std::to_string(delta::kDefaultChunking.max_size) + " " +
                             std::to_string(delta::kDefaultBlockSize) + " " +
                             std::to_string(delta::kDefaultChunksPerDigest) + " v4";
  const bool fresh = read_whole(work / ".recipe") == recipe + "\n";
  if (!fresh) {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::create_directories(site);
    write_archive(work / "old.bin", size);
  }
  for (Case& c : cases) {
    c.file = site / (c.name + ".bin");
    const fs::path index_path = site / (c.name + ".bin.dmci");
    const fs::path zsync_path = site / (c.name + ".bin.zsync");
    if (!fresh) {
      write_changed(work / "old.bin", c.file, c.edits);
      std::error_code error;
      const auto made = delta::index_file(c.file, delta::kDefaultFormat, error);
      if (!made) die("cannot index " + c.file.string() + ": " + error.message());
      std::ofstream(index_path, std::ios::binary) << delta::write_index(made->index);
      std::ofstream(index_path.string() + ".blocks", std::ios::binary) << made->blocks;
      if (!zsyncmake.empty() &&
          !run_quietly({zsyncmake, "-o", zsync_path.string(), "-u", c.name + ".bin", c.file.string()})) {
        die("zsyncmake failed on " + c.file.string());
      }
    }
    c.crc = crc_of_file(c.file);
    c.sha256 = sha256_of_file(c.file);
    c.index_sha256 = sha256_of_file(index_path);
    c.index_bytes = fs::file_size(index_path);
    std::error_code ignored;
    c.zsync_bytes = fs::exists(zsync_path) ? fs::file_size(zsync_path, ignored) : 0;
  }
  if (!fresh) std::ofstream(work / ".recipe") << recipe << "\n";
  return cases;
}

// How fast the chunker cuts, alone and with each chunk's SHA-256 (what a launcher's scan costs).
void measure_chunker(const fs::path& old_file) {
  const std::string bytes = read_whole(old_file);
  const std::span data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::size_t chunks = 0;
  const double cut_seconds = median({time_seconds([&] {
                                       chunks = 0;
                                       for (auto rest = data; !rest.empty(); ++chunks) {
                                         rest = rest.subspan(delta::cut_point(delta::kDefaultChunking, rest));
                                       }
                                     }),
                                     time_seconds([&] {
                                       for (auto rest = data; !rest.empty();) {
                                         rest = rest.subspan(delta::cut_point(delta::kDefaultChunking, rest));
                                       }
                                     })});
  const double hash_seconds = time_seconds([&] {
    for (auto rest = data; !rest.empty();) {
      const std::size_t length = delta::cut_point(delta::kDefaultChunking, rest);
      static_cast<void>(delta::chunk_hash(rest.first(length), 8));
      rest = rest.subspan(length);
    }
  });
  const double gb = static_cast<double>(bytes.size()) / 1e9;
  std::printf("  chunker (min %u, average %u, max %u): %.2f GB/s cutting alone, %.2f GB/s with each chunk's "
              "SHA-256; %zu chunks, %.0f bytes on average\n",
              delta::kDefaultChunking.min_size, delta::kDefaultChunking.average_size, delta::kDefaultChunking.max_size,
              gb / cut_seconds, gb / hash_seconds, chunks, static_cast<double>(bytes.size()) / static_cast<double>(chunks));
}

// What each candidate set of chunk parameters costs on each change, measured as the real runs
// are (through nginx, from its access log, index and block hashes included), beside zsync on the
// same files.
void sweep(const fs::path& work, std::uint64_t size, std::uint64_t piece, const std::string& nginx,
           const std::string& zsync, const std::string& zsyncmake) {
  std::vector<Case> cases = prepare(work, size, piece, zsyncmake);
  const fs::path sweep_site = work / "sweep-site";
  const fs::path log_file = work / "sweep-nginx" / "access.log";
  std::error_code ignored;
  fs::remove_all(sweep_site, ignored);
  fs::remove(log_file, ignored);
  fs::create_directories(sweep_site);
  for (const Case& c : cases) {
    fs::create_symlink(c.file, sweep_site / c.file.filename(), ignored);
    fs::create_symlink(c.file.string() + ".zsync", sweep_site / (c.file.filename().string() + ".zsync"), ignored);
  }
  const Nginx server(nginx, sweep_site, work / "sweep-nginx", std::nullopt, log_file);
  ServedBytes served(log_file, server.base());
  static_cast<void>(served.since_last());
  std::printf("Chunk parameters on the two changes of a %" PRIu64 " MiB archive: bytes served through nginx, index "
              "and block hashes included (%s)\n",
              size >> 20, load_note().c_str());
  for (const Case& c : cases) {
    const fs::path out = work / "sweep-zsync.out";
    for (const char* suffix : {"", ".part", ".zs-old"}) fs::remove(out.string() + suffix, ignored);
    if (!run_quietly({zsync, "-q", "-i", (work / "old.bin").string(), "-o", out.string(),
                      server.base() + "/" + c.name + ".bin.zsync"})) {
      die("zsync failed on " + c.name);
    }
    std::printf("  zsync                    %-9s %10s bytes\n", c.name.c_str(), with_commas(served.since_last().bytes).c_str());
    for (const char* suffix : {"", ".part", ".zs-old"}) fs::remove(out.string() + suffix, ignored);
  }
  struct Candidate {
    delta::ChunkingParameters chunking;
    std::uint32_t block_size;
    std::uint32_t chunks_per_digest = delta::kDefaultChunksPerDigest;
  };
  const std::vector<Candidate> candidates = {
      {{1024, 4096, 16384}, 512},       {{2048, 8192, 32768}, 0},        {{2048, 8192, 32768}, 512},
      {{4096, 16384, 65536}, 0},        {{4096, 16384, 65536}, 512, 1},  {{4096, 16384, 65536}, 512, 2},
      {{4096, 16384, 65536}, 512, 4},   {{4096, 16384, 65536}, 512, 8},  {{4096, 16384, 65536}, 512, 16},
      {{4096, 16384, 65536}, 1024, 4},  {{8192, 32768, 131072}, 0},      {{8192, 32768, 131072}, 256},
      {{8192, 32768, 131072}, 512},     {{8192, 32768, 131072}, 512, 2}, {{8192, 32768, 131072}, 1024},
      {{16384, 65536, 262144}, 512, 1}, {{16384, 65536, 262144}, 512},
  };
  for (const Candidate& candidate : candidates) {
    for (const Case& c : cases) {
      std::error_code error;
      delta::IndexFormat format = delta::kDefaultFormat;
      format.chunking = candidate.chunking;
      format.block_size = candidate.block_size;
      if (candidate.block_size == 0) {
        format.block_hash_bytes = format.block_digest_bytes = format.chunks_per_digest = 0;
      } else {
        format.chunks_per_digest = candidate.chunks_per_digest;
      }
      const auto made = delta::index_file(c.file, format, error);
      if (!made) die("cannot index " + c.file.string() + ": " + error.message());
      const std::string index_bytes = delta::write_index(made->index);
      std::ofstream(sweep_site / (c.name + ".bin.dmci"), std::ios::binary) << index_bytes;
      if (candidate.block_size != 0) {
        std::ofstream(sweep_site / (c.name + ".bin.dmci.blocks"), std::ios::binary) << made->blocks;
      }
      static_cast<void>(served.since_last());
      HttpClient http;
      const auto fetched = delta::fetch_index(http, server.base() + "/" + c.name + ".bin.dmci", std::nullopt,
                                              delta::index_size_bound(size, candidate.chunking));
      const fs::path temporary_path = work / "sweep.part";
      fs::remove(temporary_path, error);
      delta::AssemblyFile temporary = delta::AssemblyFile::open(temporary_path, error);
      const auto result = delta::apply_delta(
          http, *fetched.index,
          {.address = server.base() + "/" + c.name + ".bin", .crc = c.crc, .sha256 = std::nullopt, .size = std::nullopt,
           .old_file = work / "old.bin",
           .blocks_address = candidate.block_size == 0 ? "" : server.base() + "/" + c.name + ".bin.dmci.blocks",
           .validator = {}},
          temporary);
      static_cast<void>(temporary.close());
      if (result.outcome != delta::ApplyOutcome::assembled) die("the sweep's delta failed: " + result.error);
      fs::remove(temporary_path, error);
      std::printf("  %5u/%5u/%6u blocks %4u, %2u chunks a digest %-9s %10s bytes (index %s)\n",
                  candidate.chunking.min_size, candidate.chunking.average_size, candidate.chunking.max_size,
                  candidate.block_size, candidate.block_size == 0 ? 0 : candidate.chunks_per_digest, c.name.c_str(),
                  with_commas(served.since_last().bytes).c_str(), with_commas(index_bytes.size()).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string work_arg, nginx, zsync = "/usr/bin/zsync", zsyncmake = "/usr/bin/zsyncmake";
  const char* profile = std::getenv("DUSKMIRE_BENCH_PROFILE");
  const bool quick = profile != nullptr && std::string(profile) == "quick";
  int mib = quick ? 32 : 256, piece_kib = 32, delay_ms = 25, rounds = quick ? 1 : 3;
  bool sweeping = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&] { return i + 1 < argc ? std::stoi(argv[++i]) : (die(kUsage), 0); };
    if (arg == "--nginx" && i + 1 < argc) {
      nginx = argv[++i];
    } else if (arg == "--zsync" && i + 1 < argc) {
      zsync = argv[++i];
    } else if (arg == "--zsyncmake" && i + 1 < argc) {
      zsyncmake = argv[++i];
    } else if (arg == "--mib") {
      mib = number();
    } else if (arg == "--piece-kib") {
      piece_kib = number();
    } else if (arg == "--delay-ms") {
      delay_ms = number();
    } else if (arg == "--rounds") {
      rounds = number();
    } else if (arg == "--sweep") {
      sweeping = true;
    } else if (work_arg.empty() && !arg.starts_with("-")) {
      work_arg = arg;
    } else {
      die(kUsage);
    }
  }
  if (work_arg.empty() || nginx.empty() || mib < 4 || piece_kib < 1 || rounds < 1) die(kUsage);
  const fs::path work = fs::absolute(work_arg);
  const std::uint64_t size = std::uint64_t(mib) << 20;
  const std::uint64_t piece = std::uint64_t(piece_kib) << 10;
  if (sweeping) {
    sweep(work, size, piece, nginx, zsync, zsyncmake);
    return 0;
  }

  std::vector<Case> cases = prepare(work, size, piece, zsyncmake);
  const fs::path old_file = work / "old.bin";
  const fs::path scratch = work / "scratch";
  fs::create_directories(scratch);
  const fs::path log_file = work / "nginx" / "access.log";
  std::error_code no_log;
  fs::remove(log_file, no_log);  // an earlier run's lines would count as this one's
  // A slow door to the same files, for the launcher's resume case: slow enough that a download
  // can be stopped at 90 %, whatever the archive's size.
  const Nginx server(nginx, work / "site", work / "nginx", std::nullopt, log_file,
                     "location /slow/ { alias " + fs::absolute(work / "site").string() + "/; limit_rate " +
                         std::to_string(size * 2 >> 20) + "m; }");
  const DelayRelay relay(server.port(), std::chrono::milliseconds(delay_ms));
  ServedBytes served(log_file, server.base());
  static_cast<void>(served.since_last());

  std::printf("Delta update of a %d MiB archive against zsync and the whole file; nginx on loopback, and a relay of "
              "%d ms each way (a %d ms round trip); median of %d rounds (%s)\n",
              mib, delay_ms, 2 * delay_ms, rounds, load_note().c_str());

  const fs::path temporary_path = scratch / "assembly.part";
  const auto ours = [&](const Case& c, const std::string& base, Run& run) {
    std::error_code error;
    fs::remove(temporary_path, error);
    settle_writes();
    HttpClient http;  // a launcher of its own: no connection open yet
    reset_peak_resident();
    const std::uint64_t resident_before = resident_bytes();
    const auto storage_before = storage_read_bytes();
    run.seconds = time_seconds([&] {
      const auto fetched = delta::fetch_index(http, base + "/" + c.name + ".bin.dmci", c.index_sha256,
                                              delta::index_size_bound(size, delta::kDefaultChunking));
      if (!fetched.index) die("the index did not come: " + fetched.error);
      delta::AssemblyFile temporary = delta::AssemblyFile::open(temporary_path, error);
      if (error) die("cannot open " + temporary_path.string());
      run.result = delta::apply_delta(http, *fetched.index,
                                      {.address = base + "/" + c.name + ".bin", .crc = c.crc, .sha256 = c.sha256,
                                       .size = fs::file_size(c.file), .old_file = old_file,
                                       .blocks_address = base + "/" + c.name + ".bin.dmci.blocks", .validator = {}},
                                      temporary);
      if (temporary.close()) die("closing the temporary file failed");
    });
    if (const auto storage_after = storage_read_bytes(); storage_before && storage_after) {
      run.storage_read = *storage_after - *storage_before;
    }
    run.peak_growth = peak_resident_bytes() - std::min(peak_resident_bytes(), resident_before);
    run.served = served.since_last();
    if (run.result.outcome != delta::ApplyOutcome::assembled) die("the delta of " + c.name + " failed: " + run.result.error);
    if (crc_of_file(temporary_path) != c.crc) die("the delta of " + c.name + " made a wrong file");
    fs::remove(temporary_path, error);
    return run.seconds;
  };
  const auto by_zsync = [&](const Case& c, const std::string& base, Run& run) {
    const fs::path out = scratch / "zsync.out";
    std::error_code error;
    for (const char* suffix : {"", ".part", ".zs-old"}) fs::remove(out.string() + suffix, error);
    settle_writes();
    run.seconds = time_seconds([&] {
      if (!run_quietly({zsync, "-q", "-i", old_file.string(), "-o", out.string(), base + "/" + c.name + ".bin.zsync"})) {
        die("zsync failed on " + c.name);
      }
    });
    run.served = served.since_last();
    if (crc_of_file(out) != c.crc) die("zsync made a wrong file for " + c.name);
    for (const char* suffix : {"", ".part", ".zs-old"}) fs::remove(out.string() + suffix, error);
    return run.seconds;
  };
  // The launcher's own download: a client folder holding the old archive under the case's key
  // (or nothing), and a manifest, served by the same server, that lists the new one with its index.
  const fs::path player = scratch / "player";
  const fs::path folder = player / "client_files";
  duskmire::log::use_file(work / "launcher.log");
  const auto launcher_for = [&](const Case& c, const std::string& base) {
    duskmire::update::ManifestResponse manifest;
    manifest.URL = base;
    manifest.Files[c.file.filename().string()] = c.crc;
    manifest.Delta[c.file.filename().string()] = {.index = base + "/" + c.name + ".bin.dmci",
                                                  .sha256 = c.index_sha256,
                                                  .size = c.index_bytes};
    const std::string manifest_name = "updater-" + std::to_string(std::hash<std::string>{}(base)) + ".json";
    std::ofstream(work / "site" / manifest_name, std::ios::binary) << duskmire::update::write_manifest(manifest);
    return std::make_unique<duskmire::app::App>(
        duskmire::app::Endpoints{.api_url = base + "/" + manifest_name, .news_url = base + "/news", .status_url = base + "/status"},
        duskmire::net::HttpClient::Options{}, duskmire::app::ReplyLimits{}, 1, player / "state");
  };
  const auto launcher = [&](const Case& c, const std::string& base, Run& run) {
    std::error_code error;
    fs::remove_all(player, error);
    fs::create_directories(folder);
    fs::copy_file(old_file, folder / c.file.filename());
    const auto app = launcher_for(c, base);
    settle_writes();
    bool done = false;
    run.seconds = time_seconds([&] { done = app->DownloadUpdates(folder.string()); });
    run.served = served.since_last();
    if (!done || crc_of_file(folder / c.file.filename()) != c.crc) {
      die("the launcher's download of " + c.name + " did not end with the new file; see " + (work / "launcher.log").string());
    }
    fs::remove_all(player, error);
    return run.seconds;
  };
  const auto whole = [&](const Case& c, const std::string& base, Run& run) {
    const fs::path out = scratch / "whole.out";
    std::error_code error;
    fs::remove(out, error);
    settle_writes();
    HttpClient http;
    run.seconds = time_seconds([&] {
      std::ofstream file(out, std::ios::binary);
      const auto outcome = http.get(base + "/" + c.name + ".bin", [&](std::string_view piece_bytes) {
        file.write(piece_bytes.data(), static_cast<std::streamsize>(piece_bytes.size()));
        return static_cast<bool>(file);
      }, HttpClient::Pieces::large);
      if (!outcome.ok()) die("the whole download failed: " + outcome.error);
    });
    run.served = served.since_last();
    if (crc_of_file(out) != c.crc) die("the whole download made a wrong file for " + c.name);
    fs::remove(out, error);
    return run.seconds;
  };

  // Memory first, before anything else has grown the heap: what one apply adds at its peak.
  {
    Run probe;
    ours(cases[0], server.base(), probe);
    std::printf("  memory: one apply of the %.0f MiB three-change file raised the peak resident size by %.1f MiB, "
                "for an index of %.2f MiB\n",
                static_cast<double>(fs::file_size(cases[0].file)) / (1 << 20),
                static_cast<double>(probe.peak_growth) / (1 << 20), static_cast<double>(cases[0].index_bytes) / (1 << 20));
  }
  measure_chunker(old_file);

  // The reads above count the second pass over the kept bytes, which the scan has just brought into
  // the page cache; what a player's disk does is what the apply reads from storage when the old
  // file starts out of the cache, as after a reboot.
  const auto print_cold_apply = [&](const Case& c, std::uint64_t old_size) {
    Run cold;
    if (!evict_from_page_cache(old_file)) {
      std::printf("    from storage: not measured (the old file's pages cannot be dropped from the page cache)\n");
      return;
    }
    ours(c, server.base(), cold);
    // A file system in memory, or a kernel that does not count, reads nothing from storage: the
    // figure would then say nothing of a disk.
    if (!cold.storage_read || *cold.storage_read < old_size / 2) {
      std::printf("    from storage: not measured (the kernel counted %s bytes for a %s-byte old file out of the "
                  "page cache)\n",
                  cold.storage_read ? with_commas(*cold.storage_read).c_str() : "no", with_commas(old_size).c_str());
      return;
    }
    std::printf("    from storage, the old file out of the page cache at the start: %s bytes read\n",
                with_commas(*cold.storage_read).c_str());
    print_ratio("ratio storage reads / old file's size (apply)",
                static_cast<double>(*cold.storage_read) / static_cast<double>(old_size), 1.0);
    print_ratio("ratio bytes written / new file's size (apply)",
                static_cast<double>(cold.result.written) / static_cast<double>(fs::file_size(c.file)), 1.0);
  };

  struct Where {
    std::string label;
    std::string base;
  };
  const std::vector<Where> places = {{"nginx", server.base()}, {"relay", relay.base(false)}};
  for (const Case& c : cases) {
    std::printf("\n%s: %s\n", c.name.c_str(), c.description.c_str());
    std::printf("  index: %s bytes (%.0f bytes per GiB of client); zsync's .zsync: %s bytes\n",
                with_commas(c.index_bytes).c_str(),
                static_cast<double>(c.index_bytes) * static_cast<double>(1 << 30) / static_cast<double>(fs::file_size(c.file)),
                with_commas(c.zsync_bytes).c_str());
    for (const Where& where : places) {
      std::map<std::string, Run> last;
      const auto times = interleaved_medians(
          rounds, {[&] { return ours(c, where.base, last["ours"]); }, [&] { return by_zsync(c, where.base, last["zsync"]); },
                   [&] { return whole(c, where.base, last["whole"]); },
                   [&] { return launcher(c, where.base, last["launcher"]); }});
      const Run& o = last["ours"];
      const Run& z = last["zsync"];
      const Run& w = last["whole"];
      const Run& l = last["launcher"];
      std::printf("  through %s:\n", where.label.c_str());
      const auto line = [](const char* who, const Run& run, double seconds) {
        std::printf("    %-30s %13s bytes served %3u requests %8.3f s\n", who, with_commas(run.served.bytes).c_str(),
                    run.served.requests, seconds);
      };
      line("ours (index + ranges)", o, times[0]);
      line("launcher (DownloadUpdates)", l, times[3]);
      line("zsync", z, times[1]);
      line("whole file", w, times[2]);
      print_ratio("ratio ours / zsync (bytes served)",
                  static_cast<double>(o.served.bytes) / static_cast<double>(z.served.bytes), 1.0);
      print_ratio("ratio ours / zsync (time)", times[0] / times[1], 1.0);
      print_ratio("ratio launcher / zsync (bytes served)",
                  static_cast<double>(l.served.bytes) / static_cast<double>(z.served.bytes), 1.0);
      print_ratio("ratio launcher / zsync (time)", times[3] / times[1], 1.0);
      print_ratio("ratio ours / whole file (bytes served)",
                  static_cast<double>(o.served.bytes) / static_cast<double>(w.served.bytes));
      if (where.label == "nginx") {
        const std::uint64_t scanned = fs::file_size(old_file);
        std::printf("    applying: the old file read %s bytes (the scan %s, its size; the kept bytes copied %s; block "
                    "candidates %s), the new file written %s bytes (its size %s), read back %s\n",
                    with_commas(o.result.old_read).c_str(), with_commas(scanned).c_str(),
                    with_commas(o.result.kept).c_str(),
                    with_commas(o.result.old_read - scanned - o.result.kept).c_str(),
                    with_commas(o.result.written).c_str(), with_commas(fs::file_size(c.file)).c_str(),
                    with_commas(o.result.temporary_read).c_str());
        print_cold_apply(c, scanned);
      }
    }
  }

  // The resume case: the whole file (no old copy), cut at 90 %, then the next run.
  std::printf("\nresume: the three-change file downloaded without an old copy, cut at 90 %%\n");
  const Case& c = cases[0];
  for (const Where& where : places) {
    std::error_code error;
    fs::remove(temporary_path, error);
    HttpClient http;
    const auto fetched = delta::fetch_index(http, where.base + "/" + c.name + ".bin.dmci", c.index_sha256,
                                            delta::index_size_bound(size, delta::kDefaultChunking));
    if (!fetched.index) die("the index did not come: " + fetched.error);
    static_cast<void>(served.since_last());
    std::stop_source cut;
    delta::ApplyRequest request{.address = where.base + "/" + c.name + ".bin", .crc = c.crc, .sha256 = c.sha256,
                                .size = fs::file_size(c.file), .old_file = std::nullopt,
                                .blocks_address = {}, .validator = {}};
    delta::ApplyOptions first;
    first.stop = cut.get_token();
    first.progress = [&](std::uint64_t done, std::uint64_t total) {
      if (done * 10 >= total * 9) cut.request_stop();
    };
    delta::AssemblyFile temporary = delta::AssemblyFile::open(temporary_path, error);
    const auto before = delta::apply_delta(http, *fetched.index, request, temporary, first);
    static_cast<void>(temporary.close());
    if (before.outcome != delta::ApplyOutcome::failed) die("the cut did not cut");
    const std::uint64_t kept = fs::file_size(temporary_path);
    static_cast<void>(served.since_last());
    request.validator = before.validator;
    temporary = delta::AssemblyFile::open(temporary_path, error);
    Run after;
    after.seconds = time_seconds([&] { after.result = delta::apply_delta(http, *fetched.index, request, temporary); });
    static_cast<void>(temporary.close());
    after.served = served.since_last();
    if (after.result.outcome == delta::ApplyOutcome::failed) die("the resumed run failed: " + after.result.error);
    if (crc_of_file(temporary_path) != c.crc) die("the resumed run made a wrong file");
    const std::uint64_t remaining = fs::file_size(c.file) - kept;
    std::printf("  through %s: cut after %s bytes; the next run kept %s, fetched %s bytes served in %u requests "
                "(%.3f s) for the %s remaining\n",
                where.label.c_str(), with_commas(kept).c_str(), with_commas(after.result.resumed).c_str(),
                with_commas(after.served.bytes).c_str(), after.served.requests, after.seconds,
                with_commas(remaining).c_str());
    print_ratio("ratio fetched after the cut / remaining bytes",
                static_cast<double>(after.served.bytes) / static_cast<double>(remaining), 1.1);
    fs::remove(temporary_path, error);
  }

  // The same through the launcher: its download stopped (the window closed) once 90 % of the
  // file is in its resumable temporary, through a slow door so that the moment can be met; then
  // the next launcher's run through the open one.
  std::printf("\nresume through the launcher: the same file, the launcher closed at 90 %%, then the next run\n");
  const std::uint64_t file_size = fs::file_size(c.file);
  const fs::path part = folder / duskmire::update::resumable_names(
                                     c.file.filename(), duskmire::update::expected_version(c.crc, {}, {}))
                                     .part;
  for (const Where& where : places) {
    std::error_code error;
    fs::remove_all(player, error);
    fs::create_directories(folder);
    const auto first = launcher_for(c, where.base + "/slow");
    std::atomic<bool> ended{false};
    std::jthread download([&] {
      static_cast<void>(first->DownloadUpdates(folder.string()));
      ended = true;
    });
    const auto in_part = [&] {
      const std::uint64_t bytes = fs::file_size(part, error);
      return error ? 0 : bytes;
    };
    while (!ended && in_part() * 10 < file_size * 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    first->abandon_work();
    download.join();
    const std::uint64_t kept = fs::file_size(part, error);
    if (error || kept == 0 || kept >= file_size) die("the launcher's download was not cut midway");
    // nginx logs the cut request once it has stopped sending, which through the relay may be a
    // little later: it is not the next run's.
    const auto cut_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (bool logged = false; !logged;) {
      for (const std::string& line : served.since_last().lines) logged = logged || line.ends_with("/slow/" + c.name + ".bin");
      if (std::chrono::steady_clock::now() > cut_at) die("nginx never logged the cut request");
    }
    const auto next = launcher_for(c, where.base);
    Run after;
    bool done = false;
    after.seconds = time_seconds([&] { done = next->DownloadUpdates(folder.string()); });
    after.served = served.since_last();
    if (!done || crc_of_file(folder / c.file.filename()) != c.crc) die("the launcher's next run did not end with the new file");
    const std::uint64_t remaining = file_size - kept;
    std::printf("  through %s: cut after %s bytes; the next run's %u requests (the manifest twice, the rest of the "
                "file) were served %s bytes (%.3f s) for the %s remaining\n",
                where.label.c_str(), with_commas(kept).c_str(), after.served.requests,
                with_commas(after.served.bytes).c_str(), after.seconds, with_commas(remaining).c_str());
    print_ratio("ratio fetched after the cut / remaining bytes",
                static_cast<double>(after.served.bytes) / static_cast<double>(remaining), 1.1);
    fs::remove_all(player, error);
  }
  return 0;
}
