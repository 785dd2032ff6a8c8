// The client file check: which manifest entries the client folder lacks or holds wrongly.
//
// The manifest is taken in slices: each slice is planned (where its files lie), then hashed by a
// pool of workers (see hash_files), while the slices keep the order of the answer. So a manifest
// of millions of entries costs the plan of one slice at a time on top of the answer itself.
#pragma once

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "update/file_hash.hpp"
#include "update/manifest_signature.hpp"
#include "update/verified_files.hpp"

namespace duskmire::update {

// Whether a file with this hash must be fetched: it does not exist, it cannot be hashed, or its
// CRC text differs from the expected one byte for byte (so capital letters never match).
bool is_stale(const FileHash& hash, std::string_view expected_crc);

// The keys of the stale entries of `files`, in walk order; keys that do not stay inside `folder`
// are passed over (see client_file_relative). Stops early, with what it has, on a stop request.
// Files are read through a native::ClientFolder: one that only a link another user made leads to
// is not hashed, and is listed like a file that cannot be read.
std::vector<std::string> find_stale(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& files,
                                    const std::stop_token& stop = {});

// The check of a launcher with a key: a file is up to date only when its size and SHA-256 are the
// signed ones (its CRC alone proves nothing: anyone can match a CRC-32). A file whose stamp
// `verified` remembers is not read again; the file's remembered SHA-256 is compared instead.
// Every file found right is remembered, every file found wrong or missing forgotten, and entries
// of keys the manifest no longer lists are dropped; the caller saves `verified`.
std::vector<std::string> find_stale_signed(const std::filesystem::path& folder, const SignedContent& content,
                                           VerifiedFiles& verified, const std::stop_token& stop = {});

}  // namespace duskmire::update
