#include "update/check.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include "update/client_path.hpp"
#include "update/file_digest.hpp"
#include "update/native_file.hpp"
#include "update/workers.hpp"

namespace duskmire::update {

namespace {

// How many entries are planned and hashed at a time. A real client (thousands of files, a few
// hundred thousand at most) is a few slices or one; the pool's ragged end at each slice's close is
// then a small share.
constexpr std::size_t kSlice = 16384;

struct Planned {
  // In the manifest's map, which outlives the check.
  const std::string* key;
  const std::string* crc;
  std::filesystem::path relative;  // to the client folder
};

// Plans the next slice of `files` from `at` on: the entries whose keys stay inside `folder`. Two
// keys that name one file (on Windows, keys that differ only in letter case) would fetch it twice
// and list the loser on every check: the first in walk order counts.
using Files = std::map<std::string, std::string>;

std::vector<Planned> plan_slice(const std::filesystem::path& folder, const Files& files, Files::const_iterator& at,
                                ClientFileNames& named) {
  std::vector<Planned> slice;
  slice.reserve(std::min<std::size_t>(kSlice, files.size()));
  for (; at != files.end() && slice.size() < kSlice; ++at) {
    if (auto relative = client_file_relative(at->first); relative && named.first_to_name(folder / *relative)) {
      slice.push_back({&at->first, &at->second, std::move(*relative)});
    }
  }
  return slice;
}

}  // namespace

bool is_stale(const FileHash& hash, std::string_view expected_crc) {
  // Opening the file answers the status question as well, in one system call instead of two: a
  // file that does not exist (or a folder on its way) fails to open and is listed unhashed; any
  // other failure means that neither its status nor its bytes could be read, and it is listed too.
  return hash.error || hash.crc != expected_crc;
}

std::vector<std::string> find_stale(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& files,
                                    const std::stop_token& stop) {
  // A folder that cannot be opened fails every file, which then counts as missing.
  std::error_code folder_error;
  const native::ClientFolder client = native::ClientFolder::open(folder, folder_error);
  std::vector<std::string> stale;
  ClientFileNames named;
  for (auto at = files.begin(); at != files.end() && !stop.stop_requested();) {
    std::vector<Planned> slice = plan_slice(folder, files, at, named);
    std::vector<std::filesystem::path> paths;
    paths.reserve(slice.size());
    for (Planned& item : slice) paths.push_back(std::move(item.relative));
    const std::vector<FileHash> hashes = hash_files(client, paths, stop);
    for (std::size_t i = 0; i < slice.size(); ++i) {
      // A file the stop request came before is neither listed nor passed: the check has no answer.
      if (hashes[i].error == std::errc::operation_canceled) continue;
      if (is_stale(hashes[i], *slice[i].crc)) stale.push_back(*slice[i].key);
    }
  }
  return stale;
}

namespace {

struct SignedVerdict {
  enum class Kind { canceled, right, wrong } kind = Kind::canceled;
  // For a right file read whole now: its stamp, to be remembered with the signed SHA-256.
  std::optional<native::FileStamp> read_now;
};

// Whether the file at `relative` is the signed one: its size first (which costs nothing to learn),
// then the SHA-256 remembered for its stamp, else the SHA-256 of its bytes.
SignedVerdict judge(const native::ClientFolder& client, const std::filesystem::path& relative, const std::string& key,
                    const std::string& sha256, std::uint64_t size, const VerifiedFiles& verified,
                    const std::stop_token& stop) {
  using Kind = SignedVerdict::Kind;
  std::error_code error;
  native::InputFile file = client.open_file(relative, error);
  if (error) return {Kind::wrong};
  const native::FileStamp before = file.stamp(error);
  if (error || before.size != size) return {Kind::wrong};
  if (const auto known = verified.sha256_of(key, before)) return {*known == sha256 ? Kind::right : Kind::wrong};
  const FileDigest digest = digest_file(file, WithCrc::no, error, stop);
  if (error == std::errc::operation_canceled) return {Kind::canceled};
  if (error || digest.size != size || digest.sha256 != sha256) return {Kind::wrong};
  // A file written to while it was read is right as read, but not remembered: its stamp now may
  // belong to other bytes.
  const native::FileStamp after = file.stamp(error);
  if (error || after != before) return {Kind::right};
  return {Kind::right, before};
}

}  // namespace

std::vector<std::string> find_stale_signed(const std::filesystem::path& folder, const SignedContent& content,
                                           VerifiedFiles& verified, const std::stop_token& stop) {
  const auto& files = content.manifest.Files;
  // As the unsigned check: through the folder, never through a link another user made.
  std::error_code folder_error;
  const native::ClientFolder client = native::ClientFolder::open(folder, folder_error);
  std::vector<std::string> stale;
  ClientFileNames named;
  for (auto at = files.begin(); at != files.end() && !stop.stop_requested();) {
    const std::vector<Planned> slice = plan_slice(folder, files, at, named);
    std::vector<SignedVerdict> verdicts(slice.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
      for (std::size_t i = next++; i < slice.size() && !stop.stop_requested(); i = next++) {
        const std::string& key = *slice[i].key;
        verdicts[i] = judge(client, slice[i].relative, key, content.sha256.at(key), content.size.at(key), verified, stop);
      }
    };
    // Each worker takes the next file until none is left, so a share that runs late finds none.
    run_workers(std::min<std::size_t>(hash_workers(), slice.size()), [&](std::size_t) { work(); });
    for (std::size_t i = 0; i < slice.size(); ++i) {
      const std::string& key = *slice[i].key;
      switch (verdicts[i].kind) {
        case SignedVerdict::Kind::canceled:
          break;
        case SignedVerdict::Kind::right:
          if (verdicts[i].read_now) verified.remember(key, *verdicts[i].read_now, content.sha256.at(key));
          break;
        case SignedVerdict::Kind::wrong:
          verified.forget(key);
          stale.push_back(key);
          break;
      }
    }
  }
  verified.retain_only(files);
  return stale;
}

}  // namespace duskmire::update
