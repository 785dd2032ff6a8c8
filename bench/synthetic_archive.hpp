// A generated game archive and its patched versions, for the delta benchmark and the delta tests.
// Deterministic: the same size and seed give the same bytes on every machine. Like a real archive
// it is a run of entries, each a small structured header and a body: mostly incompressible bytes
// (compressed assets), some text, some fixed-size records, some padding, and some bodies that
// repeat an earlier one (an asset stored twice).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_random.hpp"

namespace duskmire::bench {

namespace archive_detail {

// One entry's body, made from its own seed so that a repeated entry repeats its bytes.
inline std::string entry_body(unsigned kind, std::uint64_t seed, std::size_t size) {
  Rng random(seed);
  std::string body;
  body.reserve(size + 64);
  switch (kind) {
    case 0: random.fill(body, size); break;  // a compressed asset
    case 1: {  // text: a small vocabulary, numbers, lines
      static const char* const kWords[] = {"the", "sword", "of", "dusk", "mire", "quest", "npc", "dialog", "gold",
                                           "item", "level", "spawn", "guard", "castle", "north", "gate", "potion",
                                           "health", "mana", "return", "say", "if", "then", "end", "local"};
      while (body.size() < size) {
        body += kWords[random.below(sizeof kWords / sizeof *kWords)];
        const auto roll = random.below(10);
        if (roll == 0) body += " " + std::to_string(random.below(100000));
        body += roll == 1 ? "\n" : " ";
      }
      break;
    }
    case 2: {  // fixed-size records: counters and small fields, as in vertex or table data
      std::uint32_t counter = static_cast<std::uint32_t>(random.next());
      while (body.size() < size) {
        char record[32] = {};
        const std::uint64_t noise = random.next();
        std::snprintf(record, sizeof record, "%08x", counter++);
        for (int i = 8; i < 32; i += 4) record[i] = static_cast<char>(noise >> (i * 2));
        body.append(record, sizeof record);
      }
      break;
    }
    default: body.assign(size, '\0');  // padding
  }
  body.resize(size);
  return body;
}

}  // namespace archive_detail

// Writes an archive of exactly `size` bytes.
inline void write_archive(const std::filesystem::path& path, std::uint64_t size, std::uint64_t seed = 20261216) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  Rng random(seed);
  struct Made {
    unsigned kind;
    std::uint64_t seed;
    std::size_t size;
  };
  std::vector<Made> made;
  std::uint64_t written = 0;
  for (std::uint64_t entry = 0; written < size; ++entry) {
    Made body{};
    const auto roll = random.below(100);
    if (roll < 10 && !made.empty()) {
      body = made[random.below(made.size())];  // an asset stored twice
    } else {
      body.kind = roll < 65 ? 0 : roll < 83 ? 1 : roll < 95 ? 2 : 3;
      body.seed = random.next();
      // Sizes spread over 4 KiB to 1 MiB, smaller ones more often, as files in an archive are.
      const unsigned shift = 12 + static_cast<unsigned>(random.below(9));
      body.size = static_cast<std::size_t>((std::uint64_t{1} << shift) + random.below(std::uint64_t{1} << shift));
      if (body.kind == 3) body.size = std::min<std::size_t>(body.size, 64 * 1024);
      made.push_back(body);
    }
    char header[128] = {};
    std::snprintf(header, sizeof header, "PAKENTRY data/asset_%06llu.bin kind=%u size=%zu", 
                  static_cast<unsigned long long>(entry), body.kind, body.size);
    std::string bytes(header, sizeof header);
    bytes += archive_detail::entry_body(body.kind, body.seed, body.size);
    const std::uint64_t take = std::min<std::uint64_t>(bytes.size(), size - written);
    out.write(bytes.data(), static_cast<std::streamsize>(take));
    written += take;
  }
}

// One change of an archive, at an offset of the old file: `remove` bytes there give way to
// `insert` fresh random bytes (an overwrite removes as many as it inserts).
struct ArchiveEdit {
  std::uint64_t offset = 0;
  std::uint64_t remove = 0;
  std::uint64_t insert = 0;
};

// The three changes: 256 KiB overwritten at 10 MiB, 512 KiB inserted at 100 MiB, 256 KiB
// overwritten at 200 MiB (offsets of the old file), scaled to the size for smaller archives.
inline std::vector<ArchiveEdit> three_changes(std::uint64_t size) {
  const auto at = [size](std::uint64_t mib) { return size * mib / 256 / 4096 * 4096; };
  return {{at(10), 256 << 10, 256 << 10}, {at(100), 0, 512 << 10}, {at(200), 256 << 10, 256 << 10}};
}

// `count` pieces of `piece` bytes each, overwritten at pseudo-random byte offsets, apart from each
// other.
inline std::vector<ArchiveEdit> scattered_changes(std::uint64_t size, std::uint64_t piece, std::uint64_t count,
                                                  std::uint64_t seed = 7) {
  Rng random(seed);
  std::vector<ArchiveEdit> edits;
  const std::uint64_t stride = size / count;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t offset = i * stride + random.below(stride - piece);
    edits.push_back({offset, piece, piece});
  }
  return edits;
}

// Writes the old archive with the edits made (sorted by offset, not overlapping).
inline void write_changed(const std::filesystem::path& old_path, const std::filesystem::path& new_path,
                          const std::vector<ArchiveEdit>& edits, std::uint64_t seed = 99) {
  std::ifstream in(old_path, std::ios::binary);
  std::ofstream out(new_path, std::ios::binary | std::ios::trunc);
  Rng random(seed);
  std::string buffer;
  const auto copy = [&](std::uint64_t count) {
    while (count > 0) {
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1 << 20)));
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      out.write(buffer.data(), in.gcount());
      if (in.gcount() == 0) return;
      count -= static_cast<std::uint64_t>(in.gcount());
    }
  };
  std::uint64_t position = 0;
  for (const ArchiveEdit& edit : edits) {
    copy(edit.offset - position);
    in.seekg(static_cast<std::streamoff>(edit.offset + edit.remove));
    position = edit.offset + edit.remove;
    std::string fresh;
    random.fill(fresh, static_cast<std::size_t>(edit.insert));
    out.write(fresh.data(), static_cast<std::streamsize>(fresh.size()));
  }
  copy(UINT64_MAX);
}

}  // namespace duskmire::bench
