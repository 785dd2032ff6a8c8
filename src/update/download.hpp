// Fetching client files from the download server into the client folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "update/manifest.hpp"

namespace duskmire::update {

namespace native {
class ClientFolder;
}

// The manifest's url with every "/" at its end removed.
std::string download_base(std::string_view url);

// The base, "/", and the key with every backslash turned into "/"; nothing else is escaped.
std::string file_address(std::string_view base, std::string_view key);

enum class FetchResult {
  replaced,      // the new file passed its checks and now is the file
  not_writable,  // no temporary file could be made beside the target, or it could not replace it
  failed,        // no reply, an error status, or the body broke off or could not be written
  rejected,      // the whole file arrived but is not the file that was promised (a check failed)
  busy,          // the new file passed its checks, but another program holds the target (or the
                 // new file) so that it cannot take the target's place now
};

struct FileOutcome {
  FetchResult result = FetchResult::failed;
  // For a file that was not replaced: why, in words, for the log (its address is not in it). For
  // one that was: how it came when that was more than one plain download (resumed, patched from
  // the old copy, or whole after a patch gave way); empty otherwise.
  std::string cause;
};

struct FileRequest {
  std::string key;  // as the manifest writes it, for the log
  std::string address;
  // Relative to the client folder (client_file_relative). None when the file has no place there:
  // it then fails without a request.
  std::optional<std::filesystem::path> target;
  // What the new file must be: its CRC text exactly, and with a key its SHA-256 and size too. A
  // body longer than the size is cut as soon as it passes it, a shorter one fails as well.
  std::string crc;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  // The file's chunk index (its address absolute), when the manifest offers one: a file whose old
  // copy is there is then brought up to date by the bytes that changed (delta_apply.hpp).
  std::optional<DeltaEntry> delta;
};

struct FetchOptions {
  // Files in flight at once, over one batch of the client's (one HTTP/2 connection where the
  // server speaks it). A file patched by its index runs alone.
  unsigned streams = 1;
  // Ends the work at the next piece, leaving what came in the resumable temporaries.
  std::stop_token stop;
  // How long, in all, the files whose target was busy are tried again once every other file has
  // ended, the pause doubling from 100 ms between the rounds.
  std::chrono::milliseconds busy_patience{1500};
};

// Called on the calling thread, in the order of `files`: `reached(i)` once every file before i
// has finished (so while i may still be in flight); `progressed(i, done, total)` as bytes of i's
// new file are there (kept from an earlier run or from its old copy, or received), `total` its
// size or 0 while that is unknown, also for a file later than the last reached; `finished(i,
// outcome)` once i has ended. A busy file is finished as busy and tried again before the last
// file is finished: what fetch_files returns is the final word.
struct FetchCallbacks {
  std::function<void(std::size_t index)> reached;
  std::function<void(std::size_t index, std::uint64_t done, std::uint64_t total)> progressed;
  std::function<void(std::size_t index, const FileOutcome& outcome)> finished;
};

// Fetches every file into its target in `folder`. Each new file is made in a temporary file
// beside its target (temporaries.hpp: one named for the key and the version it must be, created
// 0666 in a folder made first, claimed so that no other download writes it) and renamed over the
// target only once it has passed its checks, so a transfer that breaks, a body that is not the
// promised file, or a launcher that closes never leaves anything but the old file in place. A
// target that is replaced keeps its permission bits. A reply with an error status (4xx or 5xx) is
// a failed request: its body is an error page, not the file, and is not written.
//
// What a transfer that broke off or was stopped received stays in its temporary file, with the
// server's validator written down beside it, and the next run asks only for the rest (Range, with
// If-Range); whatever the server then sends, the whole file's checks decide. A file whose target
// was busy keeps its checked new file, which the next run only renames.
//
// At most `streams` temporary files are written at once. A target whose way meets a link that
// another user made is not_writable, with nothing written and nothing requested (see
// native::ClientFolder).
std::vector<FileOutcome> fetch_files(net::HttpClient& http, const native::ClientFolder& folder,
                                     std::span<FileRequest> files, const FetchOptions& options,
                                     const FetchCallbacks& callbacks);

// The resumable temporaries that these requests would go on from: for remove_abandoned_temporaries
// (temporaries.hpp), which keeps them.
std::set<std::filesystem::path> resumable_temporaries(std::span<const FileRequest> files);

}  // namespace duskmire::update
