#include "update/release_memory.hpp"

#include <charconv>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "log/launcher_log.hpp"
#include "update/state_file.hpp"

namespace duskmire::update::release_memory {

namespace {

constexpr std::string_view kHeader = "duskmire releases 1";

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

using Releases = std::vector<std::pair<std::string, std::uint64_t>>;  // most recently used first

// The file's lines; nothing (with a warning) when it is missing, unreadable or not of the form.
std::optional<Releases> read_releases(const std::filesystem::path& file) {
  std::string problem;
  const auto text = state_file::read(file, kFileLimit, problem);
  if (!text) {
    if (!problem.empty()) log::warning("the state file " + utf8_of(file) + " " + problem + "; it is not used");
    return std::nullopt;
  }
  std::string_view rest = *text;
  Releases releases;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    bool fits = false;
    std::uint64_t release = 0;
    std::optional<std::string> address;
    if (first) {
      fits = line == kHeader;
    } else if (const auto blank = line.find(' '); end != std::string_view::npos && blank != std::string_view::npos) {
      const auto [number_end, error] = std::from_chars(line.data(), line.data() + blank, release);
      address = state_file::unescaped(line.substr(blank + 1));
      fits = error == std::errc() && number_end == line.data() + blank && release != 0 && address;
    }
    if (!fits) {
      log::warning("the state file " + utf8_of(file) + " is corrupt; it is not used");
      return std::nullopt;
    }
    if (!first) releases.emplace_back(std::move(*address), release);
    first = false;
  }
  if (first) {
    log::warning("the state file " + utf8_of(file) + " is empty; it is not used");
    return std::nullopt;
  }
  return releases;
}

std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::optional<std::uint64_t> highest(const std::filesystem::path& file, const std::string& address) {
  if (file.empty()) return std::nullopt;
  const auto releases = read_releases(file);
  if (!releases) return std::nullopt;
  for (const auto& [known, release] : *releases) {
    if (known == address) return release;
  }
  return std::nullopt;
}

void remember(const std::filesystem::path& file, const std::string& address, std::uint64_t release) {
  if (file.empty() || release == 0) return;
  const std::lock_guard guard(write_lock());
  Releases releases = read_releases(file).value_or(Releases{});
  Releases kept{{address, release}};
  for (auto& [known, remembered] : releases) {
    if (known == address) {
      if (remembered >= release) {
        if (&releases.front().first == &known) return;  // already the first and as high: nothing to write
        kept.front().second = remembered;
      }
      continue;
    }
    if (kept.size() < kAddresses) kept.emplace_back(std::move(known), remembered);
  }
  std::string text = std::string(kHeader) + "\n";
  for (const auto& [known, remembered] : kept) text += std::to_string(remembered) + ' ' + state_file::escaped(known) + '\n';
  if (const auto error = state_file::write(file, text)) {
    log::warning("cannot write the state file " + utf8_of(file) + ": " + error.message() +
                 "; an older release would not be refused after this start");
  }
}

}  // namespace duskmire::update::release_memory
