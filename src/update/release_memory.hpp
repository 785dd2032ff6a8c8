// The highest release a launcher with a key has installed from each updater address, remembered
// between runs, so that a signed manifest of an older release (one the operator once signed,
// served again by whoever controls the replies) is refused rather than installed.
//
// The state file: releases.txt in the user's state folder (state/state_folder.hpp), one line for
// each of the most recently used updater addresses. A file that is missing, corrupt, too large or
// cannot be written is passed over with a warning in the log: the launcher then takes any signed
// release, as a fresh install does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace duskmire::update {

namespace release_memory {

inline constexpr const char* kFileName = "releases.txt";
inline constexpr std::size_t kFileLimit = std::size_t{1} << 20;
inline constexpr std::size_t kAddresses = 64;

// The highest release remembered for the updater address `address`; nothing when none is (or
// `file` is empty).
std::optional<std::uint64_t> highest(const std::filesystem::path& file, const std::string& address);

// Remembers `release` for `address` unless a higher one is remembered already.
void remember(const std::filesystem::path& file, const std::string& address, std::uint64_t release);

}  // namespace release_memory

}  // namespace duskmire::update
