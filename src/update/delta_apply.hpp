// Bringing one client file up to date by its changed bytes: the old copy is cut into chunks as
// the new file's index says, every chunk the index lists is kept, and only the rest is fetched,
// with Range requests on the file's ordinary address. The new file is assembled in order in a
// temporary file the caller has opened, and hashed on the way; it is reported good only once its
// whole CRC-32 (and SHA-256, when given) is right.
//
// What it costs: one read of the old file (the scan), the kept bytes read once more while
// assembling (from the page cache, which the scan has just filled), one write of the new file,
// and no read of it. Memory grows with the index (tens of bytes per chunk), never with the file.
//
// A server that ignores Range (200 with the whole body) still ends right: the body becomes the
// file. A reply that breaks the rules of range replies, or an assembly that fails its check (a
// chunk taken for one it is not, a file that changed on the server), gives way to one plain
// download of the whole file, checked the same way. Whatever happens, the temporary file holds
// nothing but a prefix of the new file or what the caller must discard: a failed result.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "net/http_client.hpp"
#include "update/delta_file.hpp"
#include "update/delta_index.hpp"

namespace duskmire::update::native {
class ClientFolder;
}

namespace duskmire::update::delta {

struct ApplyRequest {
  std::string address;                          // the file's ordinary address
  std::string crc;                              // its CRC text, as the manifest gives it
  std::optional<std::string> sha256;            // 64 lowercase hex digits, when the manifest gives them
  std::optional<std::uint64_t> size;            // its size, when the manifest gives it
  std::optional<std::filesystem::path> old_file;  // the client's copy now; none when it has none
  // When set, old_file is relative to this client folder and opened through it, so that no link
  // another user made leads the scan elsewhere.
  const native::ClientFolder* folder = nullptr;
  // The address of the index's block hashes (its .blocks file), when the operator published them:
  // fetched only for the chunks the old file lacks, so that a change costs about a block on each
  // side of it rather than whole chunks. Empty: whole chunks are fetched.
  std::string blocks_address;
  // The validator (ETag or Last-Modified) an earlier run got for this temporary file: sent as
  // If-Range, so that a file changed on the server since comes whole instead of in parts.
  std::string validator;
};

struct ApplyOptions {
  // The longest Range header one request carries; more ranges go in further requests. nginx takes
  // a header line of up to 8 KiB by default.
  std::size_t range_header_limit = 6000;
  // Missing ranges this close together are fetched as one, the bytes between included: cheaper
  // than another part's headers (about 90 bytes in nginx's multipart replies) and Range entry.
  std::uint64_t coalesce_gap = 128;
  // Bytes of the new file done so far (kept, fetched or resumed) and its size; called often.
  std::function<void(std::uint64_t done, std::uint64_t total)> progress;
  // A stop request ends the work at the next piece: the result is failed, and the temporary file
  // keeps the prefix written so far for a later run to go on from.
  std::stop_token stop;
};

enum class ApplyOutcome {
  assembled,      // from kept chunks and fetched ranges; checked
  fetched_whole,  // the whole file came (the server ignored Range, or the delta gave way); checked
  failed,         // no good file: `error` says why; the temporary holds a prefix at most
};

struct ApplyResult {
  ApplyOutcome outcome = ApplyOutcome::failed;
  // For failed: why. For fetched_whole: why the file came whole, when it was not simply the
  // server's choice.
  std::string error;
  // The server's validator for the file (ETag, or Last-Modified when it gave no strong ETag):
  // what a later run passes as ApplyRequest::validator to go on with this temporary file.
  std::string validator;
  std::uint64_t resumed = 0;         // bytes of the temporary file kept from an earlier run
  std::uint64_t kept = 0;            // bytes taken from the old file
  std::uint64_t fetched = 0;         // body bytes received
  std::uint64_t old_read = 0;        // bytes read from the old file, scan and copies
  std::uint64_t temporary_read = 0;  // bytes of the temporary file read back (only to resume)
  std::uint64_t written = 0;         // bytes written to the temporary file
  unsigned requests = 0;
  // For failed: the temporary file itself failed (it could not be read, written or cut), so what
  // it holds is worth nothing to a later run. Otherwise a failed result leaves in it a prefix of
  // the new file (perhaps empty), for a later run to go on from.
  bool temporary_fault = false;
};

// Makes the new file in `temporary` (opened by the caller; a previous run's prefix in it is
// checked against the index chunk by chunk and continued, anything else in it is dropped). A
// whole file that failed its check, or an error page, is cut away again before a failed result.
ApplyResult apply_delta(net::HttpClient& http, const ChunkIndex& index, const ApplyRequest& request,
                        AssemblyFile& temporary, const ApplyOptions& options = {});

struct IndexFetch {
  std::optional<ChunkIndex> index;
  std::string error;        // why there is none
  std::uint64_t bytes = 0;  // of the index, as received
};
// Fetches and reads the index at `address`, at most `size_bound` bytes; with `sha256` (64
// lowercase hex digits, as the manifest names it) an index with another hash is refused.
IndexFetch fetch_index(net::HttpClient& http, const std::string& address, const std::optional<std::string>& sha256,
                       std::uint64_t size_bound);

}  // namespace duskmire::update::delta
