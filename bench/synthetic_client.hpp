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

#include "bench/bench_random.hpp"

namespace duskmire::bench {

inline constexpr std::uint64_t kDefaultSeed = 20240611;
inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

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
