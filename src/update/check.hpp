// The client file check: which manifest entries the client folder lacks or holds wrongly.
//
// Split into a plan (pure, cheap) and the hashing of the planned files, which a pool of workers
// shares (see hash_files) while the plan keeps the order of the answer.
#pragma once

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "update/file_hash.hpp"

namespace duskmire::update {

struct CheckItem {
  std::string key;             // exactly as the manifest writes it
  std::filesystem::path path;  // inside the client folder
  std::filesystem::path relative;  // the same, relative to the client folder
  std::string expected_crc;
};

// The entries of `files` whose keys stay inside `folder`, in walk order; the others are passed
// over (see client_file_path).
std::vector<CheckItem> plan_check(const std::filesystem::path& folder,
                                  const std::map<std::string, std::string>& files);

// Whether a file with this hash must be fetched: it does not exist, it cannot be hashed, or its
// CRC text differs from the expected one byte for byte (so capital letters never match).
bool is_stale(const FileHash& hash, std::string_view expected_crc);

// The keys of the stale items in plan order. Stops early, with what it has, on a stop request.
// Files are read through a native::ClientFolder: one that only a link another user made leads to
// is not hashed, and is listed like a file that cannot be read.
std::vector<std::string> find_stale(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& files,
                                    const std::stop_token& stop = {});

}  // namespace duskmire::update
