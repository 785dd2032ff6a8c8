// What the benchmarks share: the generated client, timing and figures, the page cache, resident
// memory, and a loopback nginx serving the client as a download server.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace duskmire::bench {

// The client that duskmire-bench-client wrote into `data`: its manifest and its files in manifest
// key order (the order in which the launcher's check walks them).
struct Client {
  std::filesystem::path folder;  // data/client
  std::map<std::string, std::string> files;  // key → CRC text, as the manifest lists them
  std::vector<std::filesystem::path> paths;   // in key order
  std::vector<std::uint64_t> sizes;
  std::uint64_t total_bytes = 0;
};

// Exits with a message when the client is missing or incomplete.
Client load_client(const std::filesystem::path& data);

// Wall-clock seconds of one call.
double time_seconds(const std::function<void()>& work);
double median(std::vector<double> values);

// Runs every measurement once per round, `rounds` times, every other round in reverse order, so
// that a spell of load from elsewhere on the machine, or what one measurement leaves behind for
// the next, spreads over all of them; the medians per measurement.
std::vector<double> interleaved_medians(int rounds, const std::vector<std::function<double()>>& measurements);

// "load average 0.42 1.10 0.90" from /proc/loadavg: how busy the machine was when a run began.
std::string load_note();

// One line of a figure table: "  label ........ 0.123 s  (detail)".
void print_time(const std::string& label, double seconds, const std::string& detail = {});
// "  ratio label ..... 1.04   target <= 1.10: met"; `target` absent prints the ratio alone.
void print_ratio(const std::string& label, double ratio, std::optional<double> at_most = {});

// Writes dirty pages back and empties the page cache; false when this process may not (not root).
bool drop_caches();
// Writes dirty pages back, so that earlier writing does not slow the next measurement.
void settle_writes();
// Writes the file's dirty pages back and asks the kernel to drop all its pages from the page cache,
// which needs no root (unlike drop_caches); false when the file cannot be opened or the kernel
// refuses. A file system that keeps its files in memory only (tmpfs) drops nothing.
bool evict_from_page_cache(const std::filesystem::path& file);
// What this process, all its threads included, has made the kernel read from storage so far (the
// page cache's misses, readahead included), from /proc/self/io; nothing where it is not counted.
std::optional<std::uint64_t> storage_read_bytes();

// Resident set size and its peak, in bytes, from /proc/self/status.
std::uint64_t resident_bytes();
std::uint64_t peak_resident_bytes();
// Sets the peak back to the current size (Linux 4.0 and later); false when the kernel refuses.
bool reset_peak_resident();
// Keeps this process and the threads it starts from now on to one processor of those it may use;
// false when the kernel refuses. The kernel counts a process's resident pages per processor and
// adds them up only now and then, while the peak is set back from the added-up count: after work
// on many processors the reset peak and the current size differ by what the processors still
// hold, and a reset cannot be told from a failed one. On one processor the counts stay in one place.
bool keep_to_one_processor();

// Reads every file once, with `threads` threads and no CRC, into a buffer of `buffer_bytes`:
// the limit a check cannot beat. Large files are cut into ranges like the check does, so that
// both keep every thread busy until the end.
void read_everything(const Client& client, unsigned threads, std::size_t buffer_bytes);

// nginx (Debian's nginx-light) on 127.0.0.1 and a free port, with a configuration of its own under
// `run_dir`, serving `root` at "/". Stopped and waited for by the destructor.
// With a certificate, nginx speaks TLS and offers HTTP/2 on it.
struct NginxTls {
  std::filesystem::path certificate;  // PEM, for 127.0.0.1
  std::filesystem::path key;
};

class Nginx {
 public:
  // With `access_log`, every request is logged there as "<status> <bytes sent, headers included>
  // <request URI>": what the server served, as an operator would count it. `directives` go into
  // the server block as they are.
  Nginx(const std::filesystem::path& program, const std::filesystem::path& root,
        const std::filesystem::path& run_dir, std::optional<NginxTls> tls = std::nullopt,
        const std::filesystem::path& access_log = {}, const std::string& directives = {});
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  [[nodiscard]] std::string base() const;  // "http://127.0.0.1:<port>" (https with TLS)
  [[nodiscard]] int port() const { return port_; }

 private:
  std::filesystem::path run_dir_;
  bool tls_ = false;
  int port_ = 0;
  int pid_ = -1;
};

// A fresh folder `data/<name>` holding the site a benchmark's nginx serves: the client's files
// under "/files" and an empty "launcher_web_api" folder for the manifest. Returns the folder.
std::filesystem::path prepare_site(const std::filesystem::path& data, const std::string& name,
                                   const Client& client);

// Runs a program with arguments, its output thrown away; true when it exited with status 0.
bool run_quietly(const std::vector<std::string>& command);

// Prints the message and ends the process with status 1.
[[noreturn]] void die(const std::string& message);

}  // namespace duskmire::bench
