// The shape of the synthetic client the benchmarks run on: which files, how large, in which
// folders, and the seed of each file's bytes. Pure arithmetic on a fixed generator, so the same
// seed gives the same client on any machine and with any standard library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duskmire::bench {

inline constexpr std::uint64_t kDefaultSeed = 20240611;
inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

// splitmix64 to spread seeds, xoshiro256** for the stream: fast enough to write 2 GiB in about a
// second, and fully specified (std::mt19937 is, but its distributions are not).
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix(seed);
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform enough in [low, high] for sizes; the modulo bias is far below anything measured.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) { return low + next() % (high - low + 1); }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_[4];
};

struct SizeBand {
  unsigned count;
  std::uint64_t min_size;
  std::uint64_t max_size;
};

struct ClientShape {
  std::vector<SizeBand> bands;  // the last band holds the largest files
  unsigned folders;
};

// "full": about 3000 files and 2 GiB, shaped like a real client (many small sprites and scripts,
// some medium assets, a few large archives). "smoke": the same kinds in miniature, for tests.
inline std::optional<ClientShape> profile_named(std::string_view name) {
  if (name == "full") {
    return ClientShape{{{2900, 1 * kKiB, 64 * kKiB}, {95, 1 * kMiB, 20 * kMiB}, {5, 100 * kMiB, 300 * kMiB}}, 48};
  }
  if (name == "smoke") {
    return ClientShape{{{40, 1 * kKiB, 64 * kKiB}, {4, 1 * kMiB, 4 * kMiB}, {1, 24 * kMiB, 24 * kMiB}}, 4};
  }
  return std::nullopt;
}

struct ClientFile {
  std::string key;  // manifest key, "/" between folders
  std::uint64_t size;
  std::uint64_t content_seed;
};

// The files in manifest key order. Numbers are handed out shuffled, so large files sit between
// small ones in the order a check walks them, as they do in a real client. The first file of the
// last band always has the band's largest size: the memory benchmark uses it.
inline std::vector<ClientFile> plan_client(const ClientShape& shape, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<std::uint64_t> sizes;
  for (const SizeBand& band : shape.bands) {
    for (unsigned i = 0; i < band.count; ++i) {
      const bool largest = &band == &shape.bands.back() && i == 0;
      sizes.push_back(largest ? band.max_size : rng.between(band.min_size, band.max_size));
    }
  }
  std::vector<std::size_t> numbers(sizes.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = i;
  for (std::size_t i = numbers.size(); i > 1; --i) std::swap(numbers[i - 1], numbers[rng.next() % i]);

  std::vector<ClientFile> files(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    char key[64];
    const std::size_t number = numbers[i];
    std::snprintf(key, sizeof key, "data%02u/%05zu.bin", static_cast<unsigned>(number % shape.folders), number);
    files[i] = {key, sizes[i], rng.next()};
  }
  std::sort(files.begin(), files.end(), [](const ClientFile& a, const ClientFile& b) { return a.key < b.key; });
  return files;
}

}  // namespace duskmire::bench
