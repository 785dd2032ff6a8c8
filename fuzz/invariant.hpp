// What every fuzz target uses to stop on a broken invariant: libFuzzer treats an abort as a
// finding and saves the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace duskmire::fuzz {

[[noreturn]] inline void broken(const char* invariant, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, invariant);
  std::abort();
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace duskmire::fuzz

#define FUZZ_EXPECT(condition) \
  ((condition) ? void() : ::duskmire::fuzz::broken(#condition, __FILE__, __LINE__))
