#include "update/download.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "log/launcher_log.hpp"
#include "update/delta_apply.hpp"
#include "update/file_digest.hpp"
#include "update/file_hash.hpp"
#include "update/native_file.hpp"
#include "update/sha256.hpp"
#include "update/temporaries.hpp"

namespace duskmire::update {

std::string download_base(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string file_address(std::string_view base, std::string_view key) {
  std::string address(base);
  address += '/';
  address += key;
  std::replace(address.begin() + static_cast<std::ptrdiff_t>(base.size()), address.end(), '\\', '/');
  return address;
}

namespace {

// A resumable temporary's record is written again after this many more bytes, so that a launcher
// that is killed loses at most this much of its transfer.
constexpr std::uint64_t kRecordEvery = std::uint64_t{8} << 20;
// A transfer with less than this to come writes no record when its reply begins, only if it breaks
// off: a launcher killed during it loses less than the record would cost to write on every file of
// a client of many small ones.
constexpr std::uint64_t kRecordFrom = std::uint64_t{1} << 20;
// An index is about 0.5 MB per GiB of its file; a manifest that names a larger one (an unsigned
// manifest may name anything) does not make the launcher hold more than this.
constexpr std::uint64_t kIndexLimit = std::uint64_t{64} << 20;
// Pieces of a temporary file read back to take its hashes.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string with_bytes(std::uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// Why `length` bytes with these hashes are not the file `request` promises; empty when they are.
std::string check_failure(const FileRequest& request, const FileHashes& hashes, std::uint64_t length) {
  if (request.size && length != *request.size) {
    return "it is " + with_bytes(length) + ", not the signed " + std::to_string(*request.size);
  }
  if (const std::string crc = crc_text(hashes.crc); crc != request.crc) {
    return "its CRC-32 is " + crc + ", not the manifest's " + request.crc;
  }
  if (hashes.sha && request.sha256) {
    Sha256 ending = *hashes.sha;  // the copy ends; the hashes stay as they were
    if (const std::string sha = ending.text(); sha != *request.sha256) {
      return "its SHA-256 is " + sha + ", not the signed " + *request.sha256;
    }
  }
  return {};
}

// A failed transfer in words: libcurl's, after the address the outcome names, and the address the
// request ended at when a redirect led elsewhere.
std::string transfer_cause(const std::string& address, const net::HttpClient::Outcome& outcome) {
  const std::string& asked = outcome.failed_at.empty() ? address : outcome.failed_at;
  std::string text = outcome.replied ? "the reply (HTTP status " + std::to_string(outcome.status) + ") broke off: "
                                     : std::string();
  text += outcome.cause.empty() ? std::string("no reply") : outcome.cause;
  if (asked != address) text += " (at " + log::address(asked) + ")";
  return text;
}

// The strong validator of a reply, for If-Range: a weak ETag may not be used there.
std::string validator_of(const net::ReplyHeaders& headers) {
  if (!headers.etag.empty() && !headers.etag.starts_with("W/")) return headers.etag;
  return headers.last_modified;
}

// One file's way from its request to its target's place.
struct Job {
  Job(FileRequest& request, std::size_t index) : request(request), index(index), hashes(request.sha256.has_value()) {}

  FileRequest& request;
  std::size_t index;
  std::string version;
  ResumableNames names;
  bool resumable = false;  // names.part is the temporary, claimed; otherwise a private one
  std::optional<PrivateTemporary> private_name;
  std::filesystem::path part;  // the temporary in use
  native::TemporaryClaim claim;
  delta::AssemblyFile file;  // open while the new file is written
  ResumeRecord record;       // what is written down of it (resumable only)
  FileHashes hashes;
  std::uint64_t offset = 0;    // where this transfer began: what an earlier run left
  std::uint64_t cursor = 0;    // bytes of the new file in the temporary
  std::uint64_t recorded = 0;  // the cursor when the record was last written
  bool record_may_exist = false;  // this run or an earlier one may have written the record
  std::uint64_t total = 0;     // the new file's size once known, else 0
  std::string refusal;         // why its reply was not taken
  std::string write_error;     // why the temporary could not be written
  bool too_long = false;       // the body ran past the signed size
  bool restart = false;        // the reply cannot go on from the temporary: fetch the file whole
  bool restarted = false;
  bool ranged = false;         // the transfer asked for the rest of the file only
  std::string how;  // how a file that is replaced came, when it was more than one plain download
};

class Fetcher {
 public:
  Fetcher(net::HttpClient& http, const native::ClientFolder& folder, std::span<FileRequest> files,
          const FetchOptions& options, const FetchCallbacks& callbacks)
      : http_(http), folder_(folder), files_(files), options_(options), callbacks_(callbacks),
        results_(files.size()), jobs_(files.size()) {}

  std::vector<FileOutcome> run() {
    const std::size_t count = files_.size();
    const unsigned streams = std::max(options_.streams, 1u);
    net::HttpClient::Batch batch(http_);
    while (reported_ < count) {
      while (next_ < count && batch.in_flight() < streams) {
        const std::size_t i = next_;
        FileRequest& request = files_[i];
        const bool patch = wants_delta(request);
        // A patch makes requests of its own, one after another: it waits for the batch to drain.
        if (patch && batch.in_flight() > 0) break;
        ++next_;
        auto job = std::make_unique<Job>(request, i);
        if (auto done = prepare(*job, patch)) {
          set_result(i, std::move(*done), std::move(job));
          continue;
        }
        if (patch) {
          report();  // its "Downloading" first: every file before it has ended
          if (auto done = patch_file(*job)) {
            set_result(i, std::move(*done), std::move(job));
            continue;
          }
        }
        start(batch, *job);
        jobs_[i] = std::move(job);
      }
      report();
      if (reported_ == count) break;
      for (auto& ended : batch.wait()) {
        Job& job = *jobs_[ended.id];
        if (auto done = settle(job, ended.outcome)) {
          set_result(ended.id, std::move(*done), std::move(jobs_[ended.id]));
        } else {
          start(batch, job);  // again, for the whole file
        }
      }
    }
    std::vector<FileOutcome> outcomes;
    outcomes.reserve(count);
    for (auto& result : results_) outcomes.push_back(std::move(*result));
    return outcomes;
  }

 private:
  [[nodiscard]] bool wants_delta(const FileRequest& request) const {
    if (!request.delta || !request.target) return false;
    std::error_code error;
    // Only an old copy makes an index worth its bytes.
    return folder_.open_file(*request.target, error).is_open();
  }

  void set_result(std::size_t i, FileOutcome outcome, std::unique_ptr<Job> job) {
    // A busy file's job holds its claim until it is tried again.
    if (outcome.result == FetchResult::busy) {
      busy_.push_back(i);
      jobs_[i] = std::move(job);
    } else {
      jobs_[i].reset();
    }
    results_[i] = std::move(outcome);
  }

  // Everything that can be told now, in list order; the busy files are tried again before the
  // last file is told, so that what is told last is how the download ended.
  void report() {
    const std::size_t count = files_.size();
    while (reported_ < count) {
      if (!reached_reported_) {
        if (callbacks_.reached) callbacks_.reached(reported_);
        reached_reported_ = true;
      }
      if (!results_[reported_]) break;
      if (reported_ + 1 == count && !busy_.empty()) retry_busy();
      if (callbacks_.finished) callbacks_.finished(reported_, *results_[reported_]);
      ++reported_;
      reached_reported_ = false;
    }
  }

  void progressed(const Job& job) const {
    if (callbacks_.progressed) callbacks_.progressed(job.index, job.cursor, job.total);
  }

  void write_record(Job& job) {
    if (!job.resumable) return;
    job.record.length = job.cursor;
    write_resume_record(folder_, job.names.record, job.record);  // a record lost costs a resume only
    job.recorded = job.cursor;
    job.record_may_exist = true;
  }

  void remove_record(Job& job) {
    if (job.resumable && job.record_may_exist) folder_.remove_file(job.names.record);
  }

  // Ends the job's hold on its temporary, which stays for a later run.
  void keep(Job& job) {
    if (job.file.is_open()) static_cast<void>(job.file.close());
    job.claim.release();
  }

  // Removes the job's temporary (and its record).
  void discard(Job& job) {
    if (job.file.is_open()) static_cast<void>(job.file.close());
    if (!job.part.empty()) folder_.remove_file(job.part);
    remove_record(job);
    job.claim.release();
  }

  // Forgets what the temporary holds, to write the whole file into it from its start.
  bool start_over(Job& job) {
    if (const std::error_code error = job.file.truncate(0)) {
      job.write_error = "the temporary file cannot be cut: " + error.message();
      return false;
    }
    job.offset = job.cursor = job.recorded = 0;
    job.hashes = FileHashes(job.request.sha256.has_value());
    job.record.validator.clear();
    job.record.complete = false;
    return true;
  }

  // Reads the temporary's first `length` bytes into the job's hashes, through its claim (which
  // needs no write access: a virus scanner may hold the file meanwhile).
  bool take_prefix(Job& job, std::uint64_t length) {
    native::InputFile& file = job.claim.file();
    std::error_code error;
    file.seek(0, error);
    if (error) return false;
    std::vector<unsigned char> piece(kReadPiece);
    std::uint64_t done = 0;
    while (done < length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), length - done));
      const std::size_t got = file.read({piece.data(), want}, error);
      if (error || got == 0) return false;
      job.hashes.take({piece.data(), got});
      done += got;
    }
    job.cursor = length;
    return true;
  }

  // Claims a temporary file of this download's own (no later run goes on from it).
  std::error_code claim_private(Job& job) {
    job.claim.release();
    job.resumable = false;
    job.private_name.emplace(*job.request.target);
    job.part = job.private_name->path();
    std::error_code error;
    job.claim = folder_.claim(job.part, true, error);
    return error;
  }

  // The temporary claimed and what an earlier run left in it weighed: nothing when the file is to
  // be fetched (from job.offset on), or how the file ended without a request. For a patch the
  // engine reads what is kept itself, checking it chunk by chunk: its hashes are taken here only
  // if the patch gives way (take_kept_prefix).
  std::optional<FileOutcome> prepare(Job& job, bool patch) {
    const FileRequest& request = job.request;
    if (!request.target) return FileOutcome{FetchResult::failed, "its key has no place in the client folder"};
    // A launcher that is closing makes no more folders or files, and asks for nothing.
    if (http_.abandoned() || options_.stop.stop_requested()) {
      return FileOutcome{FetchResult::failed, "the launcher is closing"};
    }
    const std::filesystem::path& target = *request.target;
    folder_.make_folders(target.parent_path());
    job.version = expected_version(request.crc, request.sha256, request.size);
    job.names = resumable_names(target, job.version);
    std::error_code error;
    job.claim = folder_.claim(job.names.part, true, error);
    if (!error) {
      job.resumable = true;
      job.part = job.names.part;
    } else if (error == std::errc::device_or_resource_busy) {
      log::info(request.key + ": another download holds its resumable temporary file; this one fetches the file "
                              "into a temporary file of its own");
      error = claim_private(job);
    }
    // Made before the request: a target that cannot be written is not worth a download.
    const auto no_temporary = [&job](const std::error_code& why) {
      job.claim.release();
      return FileOutcome{FetchResult::not_writable, "no temporary file can be made beside it: " + why.message()};
    };
    if (error) return no_temporary(error);
    job.record = {.version = job.version};
    std::uint64_t size = 0;
    native::FileIdentity identity;
    job.claim.file().describe(size, identity, error);
    std::uint64_t keep = 0;
    // An empty temporary is this run's own, or one that an earlier run held no bytes in: its record,
    // if any, tells nothing and goes with the other leftovers.
    job.record_may_exist = job.resumable && !error && size > 0;
    const auto earlier = job.record_may_exist ? read_resume_record(folder_, job.names.record) : std::nullopt;
    if (earlier && earlier->version == job.version && earlier->length <= size) {
      job.record = *earlier;
      keep = earlier->length;
      if (request.size && keep > *request.size) keep = 0;
    }
    const bool complete = keep > 0 && (job.record.complete || (request.size && keep == *request.size));
    if (keep > 0 && (complete || !patch) && !take_prefix(job, keep)) keep = 0;
    if (keep > 0 && complete) {
      // The whole new file is there already (its target was busy at an earlier try): checked
      // again, since anything may have written to it meanwhile, and renamed.
      if (const std::string why = check_failure(request, job.hashes, keep); why.empty()) {
        log::info(request.key + ": its new file, checked and kept by an earlier run, is put in place");
        job.how = "its new file was kept by an earlier run";
        return replace(job);
      } else {
        log::warning(request.key + ": the new file an earlier run kept no longer passes its check (" + why +
                     "); it is fetched again");
      }
      keep = 0;
    }
    if (keep == 0) {
      job.record = {.version = job.version};
      job.hashes = FileHashes(request.sha256.has_value());
      job.cursor = 0;
    }
    // From here on the temporary is written.
    job.file = folder_.open_claimed(job.part, job.claim, error);
    if (error && job.resumable && native::is_busy(error)) {
      // Another program holds it so that it cannot be written (a virus scanner reading it).
      log::info(request.key + ": its resumable temporary file is held by another program (" + error.message() +
                "); the file is fetched into a temporary file of its own");
      keep = 0;
      job.record = {.version = job.version};
      job.hashes = FileHashes(request.sha256.has_value());
      job.cursor = 0;
      error = claim_private(job);
      if (!error) job.file = folder_.open_claimed(job.part, job.claim, error);
    }
    if (error) return no_temporary(error);
    size = job.file.size(error);
    if (error || size != keep) {
      if (const std::error_code cut = job.file.truncate(keep)) {
        discard(job);
        return FileOutcome{FetchResult::failed, "the temporary file cannot be cut: " + cut.message()};
      }
    }
    job.offset = job.recorded = keep;
    if (job.offset > 0) {
      log::info(request.key + ": going on after the " + with_bytes(job.offset) + " an earlier run received" +
                (job.record.validator.empty() ? std::string() : ", if the server's file is still " + job.record.validator));
      job.how = "resumed after " + with_bytes(job.offset) + " of an earlier run";
    }
    job.total = request.size.value_or(0);
    progressed(job);
    return std::nullopt;
  }

  // The file brought up to date from its old copy by its chunk index; nothing when the index is
  // not to be had, and the file is to be fetched whole.
  std::optional<FileOutcome> patch_file(Job& job) {
    const FileRequest& request = job.request;
    const DeltaEntry& entry = *request.delta;
    const auto fetched = delta::fetch_index(http_, entry.index,
                                            entry.sha256.empty() ? std::nullopt : std::optional(entry.sha256),
                                            std::min(entry.size, kIndexLimit));
    if (!fetched.index) {
      log::warning(request.key + ": no patch from its index (" + fetched.error + "); the whole file is fetched");
      job.how = "fetched whole: its index could not be used (" + fetched.error + ")";
      // What an earlier run left is hashed now, to go on from it.
      if (job.offset > 0 && !take_prefix(job, job.offset)) {
        job.hashes = FileHashes(request.sha256.has_value());
        if (!start_over(job)) {
          discard(job);
          return FileOutcome{FetchResult::failed, job.write_error};
        }
      }
      return std::nullopt;
    }
    // The engine checks what the temporary holds against the index, chunk by chunk, and goes on
    // after the part that is the new file's; it takes the new file's hashes itself.
    job.cursor = job.offset;
    delta::ApplyRequest apply{.address = request.address,
                              .crc = request.crc,
                              .sha256 = request.sha256,
                              .size = request.size,
                              .old_file = *request.target,
                              .folder = &folder_,
                              .blocks_address = entry.index + ".blocks",
                              .validator = job.record.validator};
    delta::ApplyOptions apply_options;
    apply_options.stop = options_.stop;
    apply_options.progress = [&](std::uint64_t done, std::uint64_t total) {
      job.cursor = done;
      job.total = total;
      progressed(job);
      if (job.resumable && done >= job.recorded + kRecordEvery) write_record(job);
    };
    const delta::ApplyResult result = delta::apply_delta(http_, *fetched.index, apply, job.file, apply_options);
    job.record.validator = result.validator;
    if (result.outcome == delta::ApplyOutcome::failed) {
      std::error_code error;
      const std::uint64_t left = result.temporary_fault ? 0 : job.file.size(error);
      if (!job.resumable || left == 0 || error) {
        discard(job);
        return FileOutcome{FetchResult::failed, "its patch failed: " + result.error};
      }
      job.cursor = left;
      const std::error_code closed = job.file.close();
      if (closed) {
        discard(job);
        return FileOutcome{FetchResult::failed, "its patch failed: " + result.error};
      }
      write_record(job);
      keep(job);
      return FileOutcome{FetchResult::failed, "its patch failed: " + result.error + "; the " + with_bytes(left) +
                                                  " of the new file that are there are kept for the next run"};
    }
    job.cursor = fetched.index->file_size;
    if (const std::error_code closed = job.file.close()) {
      discard(job);
      return FileOutcome{FetchResult::failed, "the temporary file cannot be written: " + closed.message()};
    }
    if (result.outcome == delta::ApplyOutcome::assembled) {
      job.how = "patched: " + with_bytes(result.kept) + " kept from the old copy" +
                (result.resumed > 0 ? ", " + with_bytes(result.resumed) + " from an earlier run" : std::string()) +
                ", " + with_bytes(result.fetched) + " fetched in " + std::to_string(result.requests) +
                (result.requests == 1 ? " request" : " requests") + " (the index " + with_bytes(fetched.bytes) + ")";
    } else {
      job.how = "fetched whole: " + (result.error.empty() ? std::string("the server sent the whole file") : result.error);
    }
    return replace(job);
  }

  void start(net::HttpClient::Batch& batch, Job& job) {
    net::HttpClient::GetOptions get;
    // Large pieces: a client file goes to disk in as few reads and writes as the connection
    // allows, each piece hashed on its way.
    get.pieces = net::HttpClient::Pieces::large;
    if (job.request.size) {
      get.body_limit = static_cast<std::size_t>(std::min<std::uint64_t>(*job.request.size, net::HttpClient::kNoBodyLimit));
    }
    job.ranged = job.offset > 0;
    if (job.ranged) {
      get.range = "bytes=" + std::to_string(job.offset) + "-";
      get.if_range = job.record.validator;
    }
    get.on_reply = [this, &job](const net::ReplyHeaders& headers) { return take_reply(job, headers); };
    batch.start(job.index, job.request.address, [this, &job](std::string_view piece) { return take_piece(job, piece); },
                std::move(get));
  }

  // Whether the reply can be written into the temporary: its status, and for a request that goes
  // on from an earlier run's bytes, its range.
  bool take_reply(Job& job, const net::ReplyHeaders& headers) {
    const long status = headers.status;
    if (status >= 400) {
      job.refusal = "HTTP status " + std::to_string(status);
      if (status == 416 && job.offset > 0) {
        job.refusal = "the server cannot go on after " + with_bytes(job.offset) + " (HTTP status 416)";
        job.restart = true;
      }
      return false;
    }
    if (job.offset > 0) {
      if (status == 206) {
        std::string problem;
        const auto range = net::parse_content_range(headers.content_range);
        if (!range || range->unsatisfied) {
          problem = "its partial reply has no usable Content-Range (\"" + headers.content_range + "\")";
        } else if (range->first != job.offset) {
          problem = "its partial reply begins at " + std::to_string(range->first) + ", not at " +
                    std::to_string(job.offset);
        } else if (!range->total || range->last + 1 != *range->total) {
          problem = "its partial reply does not run to the file's end (\"" + headers.content_range + "\")";
        } else if (job.request.size && *range->total != *job.request.size) {
          problem = "the server's file is " + with_bytes(*range->total) + ", not the signed " +
                    std::to_string(*job.request.size);
        } else if (!headers.content_encoding.empty() || net::byteranges_boundary(headers.content_type)) {
          problem = "its partial reply is not the file's bytes as they are (\"" + headers.content_type + "\", \"" +
                    headers.content_encoding + "\")";
        }
        if (!problem.empty()) {
          job.refusal = problem;
          job.restart = true;
          return false;
        }
        job.total = *range->total;
        if (job.record.validator.empty()) job.record.validator = validator_of(headers);
      } else if (status == 200) {
        // The server ignores Range, or its file is no longer the one the validator named: the body
        // is the whole file, from its first byte.
        log::info(job.request.key + ": the server sent the whole file again (HTTP status 200); the " +
                  with_bytes(job.offset) + " an earlier run received are dropped");
        if (!start_over(job)) return false;
        job.how.clear();
        job.total = job.request.size.value_or(headers.content_length.value_or(0));
        job.record.validator = validator_of(headers);
      } else {
        job.refusal = "HTTP status " + std::to_string(status) + " to a request for the rest of the file";
        job.restart = true;
        return false;
      }
    } else {
      if (status == 206) {
        job.refusal = "a partial reply (HTTP status 206) to a request for the whole file";
        return false;
      }
      // Asked whole after a reply that could not go on from what an earlier run left.
      if (job.cursor > 0 && !start_over(job)) return false;
      job.total = job.request.size.value_or(headers.content_length.value_or(0));
      job.record.validator = validator_of(headers);
    }
    if (job.total == 0 || job.total - std::min(job.total, job.cursor) >= kRecordFrom) write_record(job);
    return true;
  }

  bool take_piece(Job& job, std::string_view piece) {
    if (job.request.size && job.cursor + piece.size() > *job.request.size) {
      job.too_long = true;
      return false;
    }
    if (const std::error_code error = job.file.write_at(job.cursor, as_bytes(piece))) {
      job.write_error = "the temporary file cannot be written: " + error.message();
      return false;
    }
    job.hashes.take(as_bytes(piece));
    job.cursor += piece.size();
    progressed(job);
    if (job.cursor >= job.recorded + kRecordEvery) write_record(job);
    return true;
  }

  // What became of a file whose transfer has ended; nothing when it is to be fetched again, whole.
  std::optional<FileOutcome> settle(Job& job, const net::HttpClient::Outcome& outcome) {
    const FileRequest& request = job.request;
    // Asked again without Range. What the temporary holds is dropped only once the whole file
    // comes, unless it is known to be wrong.
    const auto again_whole = [&](const std::string& why, bool known_wrong) {
      log::info(request.key + ": " + why + "; the whole file is fetched");
      job.restarted = true;
      job.restart = false;
      job.refusal.clear();
      job.how = "fetched whole: " + why;
      job.offset = 0;
      return !known_wrong || start_over(job);
    };
    if (job.restart && !job.restarted && outcome.replied) {
      if (again_whole(job.refusal, false)) return std::nullopt;
    }
    if (job.too_long || outcome.too_large) {
      discard(job);
      return FileOutcome{FetchResult::rejected, "the body is longer than its signed size of " +
                                                    with_bytes(request.size.value_or(0)) +
                                                    "; it was cut there and nothing of it is kept"};
    }
    if (!job.write_error.empty()) {
      discard(job);
      return FileOutcome{FetchResult::failed, job.write_error};
    }
    if (!job.refusal.empty() || !outcome.ok()) {
      std::string cause = !job.refusal.empty() ? job.refusal : transfer_cause(request.address, outcome);
      // What came is the new file's as far as it came (the reply's checks said so); the whole
      // file's checks at the next run decide.
      if (job.resumable && job.cursor > 0 && !job.restart) {
        const std::uint64_t kept = job.cursor;
        if (const std::error_code closed = job.file.close(); !closed) {
          write_record(job);
          keep(job);
          return FileOutcome{FetchResult::failed,
                             cause + "; the " + with_bytes(kept) + " that came are kept for the next run"};
        }
      }
      discard(job);
      return FileOutcome{FetchResult::failed, std::move(cause)};
    }
    if (request.size && job.cursor < *request.size) {
      discard(job);
      return FileOutcome{FetchResult::rejected, "the body is " + with_bytes(job.cursor) +
                                                    ", shorter than its signed size of " +
                                                    with_bytes(*request.size) + "; nothing of it is kept"};
    }
    if (std::string why = check_failure(request, job.hashes, job.cursor); !why.empty()) {
      // The part an earlier run left may be what is wrong, or a server that answered the request
      // for the rest with something else.
      if (job.ranged && !job.restarted &&
          again_whole("the file, resumed after an earlier run, failed its check: " + why, true)) {
        return std::nullopt;
      }
      discard(job);
      return FileOutcome{FetchResult::rejected, std::move(why)};
    }
    if (const std::error_code closed = job.file.close()) {  // a delayed write error shows up here
      discard(job);
      return FileOutcome{FetchResult::failed, "the temporary file cannot be written: " + closed.message()};
    }
    return replace(job);
  }

  // The checked new file renamed over the target.
  FileOutcome replace(Job& job) {
    if (job.file.is_open()) {
      if (const std::error_code closed = job.file.close()) {
        discard(job);
        return {FetchResult::failed, "the temporary file cannot be written: " + closed.message()};
      }
    }
    // Tried once here: a target another program holds (on Windows the running game, or a virus
    // scanner that holds the new file) is tried again once the other files are done.
    const std::error_code error = folder_.replace_file(job.part, *job.request.target, std::chrono::milliseconds(0));
    if (!error) {
      remove_record(job);
      job.claim.release();
      return {FetchResult::replaced, job.how};
    }
    // (Windows answers a folder in the target's place as it answers a held file.)
    if (native::is_busy(error) && !native::is_folder(folder_.path() / *job.request.target)) {
      if (job.resumable) {
        job.record.complete = true;
        write_record(job);
      }
      log::info(job.request.key + ": its checked new file cannot take the old file's place now (" + error.message() +
                "); tried again once the other files are done");
      return {FetchResult::busy, busy_cause(job, error)};
    }
    discard(job);
    return {FetchResult::not_writable, "it cannot take the old file's place: " + error.message()};
  }

  std::string busy_cause(const Job& job, const std::error_code& error) const {
    return "another program holds the file or its new copy (the game itself, or a virus scanner): " +
           error.message() +
           (job.resumable ? "; its checked new file is kept, and the next download puts it in place without fetching it"
                          : "; it is fetched again at the next download");
  }

  // The busy files tried again in rounds, the pause doubling from 100 ms, for as long as the
  // options allow in all; one still busy then is left for the next download.
  void retry_busy() {
    auto pause = std::chrono::milliseconds(100);
    std::chrono::milliseconds waited{0};
    std::mutex mutex;
    std::condition_variable_any wake;
    for (;;) {
      std::vector<std::size_t> still;
      for (const std::size_t i : busy_) {
        Job& job = *jobs_[i];
        const std::error_code error = folder_.replace_file(job.part, *job.request.target, std::chrono::milliseconds(0));
        if (!error) {
          remove_record(job);
          log::info(job.request.key + ": put in place once it was free");
          results_[i] = FileOutcome{FetchResult::replaced, job.how};
          jobs_[i].reset();
        } else if (native::is_busy(error)) {
          results_[i] = FileOutcome{FetchResult::busy, busy_cause(job, error)};
          still.push_back(i);
        } else {
          discard(job);
          results_[i] = FileOutcome{FetchResult::not_writable, "it cannot take the old file's place: " + error.message()};
          jobs_[i].reset();
        }
      }
      busy_ = std::move(still);
      if (busy_.empty() || waited + pause > options_.busy_patience || options_.stop.stop_requested()) break;
      std::unique_lock lock(mutex);
      wake.wait_for(lock, options_.stop, pause, [] { return false; });
      waited += pause;
      pause *= 2;
    }
    for (const std::size_t i : busy_) {
      Job& job = *jobs_[i];
      if (job.resumable) {
        keep(job);
      } else {
        discard(job);
      }
      jobs_[i].reset();
    }
    busy_.clear();
  }

  net::HttpClient& http_;
  const native::ClientFolder& folder_;
  std::span<FileRequest> files_;
  const FetchOptions& options_;
  const FetchCallbacks& callbacks_;
  std::vector<std::optional<FileOutcome>> results_;
  std::vector<std::unique_ptr<Job>> jobs_;  // those in flight, and the busy ones
  std::vector<std::size_t> busy_;
  std::size_t next_ = 0;      // the first file not started yet
  std::size_t reported_ = 0;  // the first file not finished on the callbacks' side
  bool reached_reported_ = false;
};

}  // namespace

std::set<std::filesystem::path> resumable_temporaries(std::span<const FileRequest> files) {
  std::set<std::filesystem::path> parts;
  for (const FileRequest& request : files) {
    if (request.target) {
      parts.insert(resumable_names(*request.target, expected_version(request.crc, request.sha256, request.size)).part);
    }
  }
  return parts;
}

std::vector<FileOutcome> fetch_files(net::HttpClient& http, const native::ClientFolder& folder,
                                     std::span<FileRequest> files, const FetchOptions& options,
                                     const FetchCallbacks& callbacks) {
  return Fetcher(http, folder, files, options, callbacks).run();
}

}  // namespace duskmire::update
