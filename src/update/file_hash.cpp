#include "update/file_hash.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <isa-l/crc.h>

#include "update/native_file.hpp"
#include "update/workers.hpp"

namespace duskmire::update {

namespace {

// Pieces small enough that the CRC reads what the kernel has just copied from the core's own cache
// rather than from memory, large enough that system calls are a small share.
constexpr std::size_t kReadSize = std::size_t{256} << 10;
// Files larger than kSplitAbove are hashed in ranges of kRangeSize by whichever workers are free.
// Ranges this size keep a cold disk reading long runs and cost one lock and one combine each.
constexpr std::uint64_t kRangeSize = std::uint64_t{8} << 20;
constexpr std::uint64_t kSplitAbove = 2 * kRangeSize;
constexpr unsigned kMaxWorkers = 8;

constexpr std::uint32_t kPolynomial = 0xEDB88320;  // reflected: bit 31 is x^0

// a times b modulo the CRC's polynomial, both in the CRC's reflected bit order.
constexpr std::uint32_t multiply_modulo(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = std::uint32_t{1} << 31; bit != 0; bit >>= 1) {
    if ((a & bit) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kPolynomial : b >> 1;
  }
  return product;
}

// x^(2^k) modulo the polynomial for k = 0..31; the polynomial is primitive, so x^(2^32) is x
// again and the table repeats.
constexpr std::array<std::uint32_t, 32> kPowersOfX = [] {
  std::array<std::uint32_t, 32> powers{};
  powers[0] = std::uint32_t{1} << 30;  // x^1
  for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = multiply_modulo(powers[k - 1], powers[k - 1]);
  return powers;
}();

// x^(8 * bytes) modulo the polynomial: the factor that moves a CRC past `bytes` zero bytes.
constexpr std::uint32_t shift_factor(std::uint64_t bytes) {
  std::uint32_t factor = std::uint32_t{1} << 31;  // x^0
  for (std::size_t k = 3; bytes != 0; bytes >>= 1, ++k) {
    if ((bytes & 1) != 0) factor = multiply_modulo(kPowersOfX[k % 32], factor);
  }
  return factor;
}

struct Buffer {
  struct Free {
    void operator()(unsigned char* bytes) const { ::operator delete[](bytes, std::align_val_t{4096}); }
  };
  // Page-aligned, so that the kernel copies whole pages into it.
  std::unique_ptr<unsigned char[], Free> bytes{
      static_cast<unsigned char*>(::operator new[](kReadSize, std::align_val_t{4096}))};
};

// Reads from the file's position to the end, continuing `crc`.
std::error_code hash_to_end(native::InputFile& file, Buffer& buffer, std::uint32_t& crc) {
  std::error_code error;
  for (;;) {
    const std::size_t count = file.read({buffer.bytes.get(), kReadSize}, error);
    if (error || count == 0) return error;
    crc = crc32_update(crc, {buffer.bytes.get(), count});
  }
}

// A large file whose ranges several workers hash; the last one to finish joins the CRCs.
struct SplitFile {
  SplitFile(std::size_t index, const native::FileIdentity& identity, std::size_t ranges)
      : index(index), identity(identity), crcs(ranges), lengths(ranges), ranges_left(ranges) {}

  std::size_t index;
  // Which file was split: a worker that opens the path for a range and finds another file there
  // (a download renamed a new one over it meanwhile) fails the whole file.
  native::FileIdentity identity;
  std::vector<std::uint32_t> crcs;
  std::vector<std::uint64_t> lengths;  // what each range really read: the file may change meanwhile
  std::atomic<std::size_t> ranges_left;
  std::mutex error_lock;
  std::error_code read_error;  // the first range's failure
};

struct Range {
  std::shared_ptr<SplitFile> file;
  std::size_t number;
};

// One call of hash_files: the files still to take, the ranges waiting for a worker, the results.
class HashRun {
 public:
  HashRun(const native::ClientFolder* folder, std::span<const std::filesystem::path> paths,
          std::vector<FileHash>& results, const std::stop_token& stop)
      : folder_(folder), paths_(paths), results_(results), stop_(stop) {}

  // One worker: takes waiting ranges first (they finish a file that is already open), then the
  // next file, until every file is taken and no range can come any more.
  void work() {
    Buffer buffer;
    for (;;) {
      if (stop_.stop_requested()) return;
      if (Range range; take_range(range)) {
        hash_range(range, buffer);
        continue;
      }
      // Counted before a file is taken, so that a worker who finds the list empty can tell
      // whether ranges may still appear from a file that someone else has just taken.
      opening_.fetch_add(1);
      const std::size_t index = next_file_.fetch_add(1);
      if (index < paths_.size()) {
        hash_file(index, buffer);
        continue;
      }
      finish_opening();
      if (!wait_for_ranges()) return;
    }
  }

 private:
  native::InputFile open(std::size_t index, std::error_code& error) const {
    return folder_ != nullptr ? folder_->open_file(paths_[index], error) : native::InputFile::open(paths_[index], error);
  }

  bool take_range(Range& range) {
    if (waiting_ranges_.load() == 0) return false;
    const std::lock_guard guard(lock_);
    if (ranges_.empty()) return false;
    range = std::move(ranges_.front());
    ranges_.pop_front();
    waiting_ranges_.fetch_sub(1);
    return true;
  }

  void finish_opening() {
    // Only once the list is used up can someone be waiting to hear that no range will come.
    if (opening_.fetch_sub(1) == 1 && next_file_.load() >= paths_.size()) {
      { const std::lock_guard guard(lock_); }
      changed_.notify_all();
    }
  }

  // After the last file has been taken: true when ranges are waiting, false when none can come.
  bool wait_for_ranges() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [this] { return !ranges_.empty() || opening_.load() == 0; });
    return !ranges_.empty();
  }

  void hash_file(std::size_t index, Buffer& buffer) {
    FileHash& result = results_[index];
    native::InputFile file = open(index, result.error);
    if (result.error) {
      finish_opening();
      return;
    }
    std::uint32_t crc = 0;
    const std::size_t first = file.read({buffer.bytes.get(), kReadSize}, result.error);
    if (result.error) {
      finish_opening();
      return;
    }
    crc = crc32_update(crc, {buffer.bytes.get(), first});
    // Only a file that filled the first piece can be large; the others are done in one read more.
    if (first == kReadSize) {
      std::uint64_t size = 0;
      native::FileIdentity identity;
      std::error_code error;
      file.describe(size, identity, error);
      if (!error && size > kSplitAbove) {
        split(index, file, size, identity, crc, buffer);
        return;
      }
    }
    finish_opening();
    const std::error_code error = first == 0 ? std::error_code() : hash_to_end(file, buffer, crc);
    if (error) {
      result.error = error;
    } else {
      result.crc = crc_text(crc);
    }
  }

  // Offers every range but the first to the other workers and hashes the first itself, going on
  // from the piece it has read already on the handle that read it.
  void split(std::size_t index, native::InputFile& opened, std::uint64_t size, const native::FileIdentity& identity,
             std::uint32_t crc, Buffer& buffer) {
    const std::size_t count = static_cast<std::size_t>((size + kRangeSize - 1) / kRangeSize);
    const auto file = std::make_shared<SplitFile>(index, identity, count);
    {
      const std::lock_guard guard(lock_);
      for (std::size_t number = 1; number < count; ++number) ranges_.push_back({file, number});
      waiting_ranges_.fetch_add(count - 1);
    }
    changed_.notify_all();
    finish_opening();
    read_range(*file, 0, opened, kReadSize, crc, buffer);
  }

  // A range taken from the queue, read through a handle of its own: the system's read-ahead
  // follows each handle's reading, and two workers taking turns on one would defeat it on a cold
  // disk.
  void hash_range(const Range& range, Buffer& buffer) {
    SplitFile& file = *range.file;
    std::error_code error;
    native::InputFile opened = open(file.index, error);
    std::uint64_t size = 0;
    native::FileIdentity identity;
    if (!error) opened.describe(size, identity, error);
    // Another file under the name (a download renamed a new one over it): this file's CRC would
    // be made of two files. The next check hashes it again.
    if (!error && identity != file.identity) error = std::make_error_code(std::errc::resource_unavailable_try_again);
    if (!error) opened.seek(range.number * kRangeSize, error);
    if (error) {
      fail_range(file, range.number, error);
    } else {
      read_range(file, range.number, opened, 0, 0, buffer);
    }
  }

  // Hashes range `number` from `already_read` bytes into it on, reading on from the handle's
  // position there; the last range reads on to the end, wherever that now is.
  void read_range(SplitFile& file, std::size_t number, native::InputFile& opened, std::uint64_t already_read,
                  std::uint32_t crc, Buffer& buffer) {
    const bool last = number + 1 == file.crcs.size();
    const std::uint64_t begin = number * kRangeSize;
    std::uint64_t offset = begin + already_read;
    const std::uint64_t end = last ? UINT64_MAX : begin + kRangeSize;
    while (offset < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, end - offset));
      std::error_code error;
      const std::size_t count = opened.read({buffer.bytes.get(), want}, error);
      if (error) {
        fail_range(file, number, error);
        return;
      }
      if (count == 0) break;  // the file has become shorter
      crc = crc32_update(crc, {buffer.bytes.get(), count});
      offset += count;
    }
    file.crcs[number] = crc;
    file.lengths[number] = offset - begin;
    finish_range(file);
  }

  void fail_range(SplitFile& file, std::size_t number, const std::error_code& error) {
    {
      const std::lock_guard guard(file.error_lock);
      if (!file.read_error) file.read_error = error;
    }
    file.lengths[number] = 0;
    finish_range(file);
  }

  void finish_range(SplitFile& file) {
    if (file.ranges_left.fetch_sub(1) == 1) join(file);
  }

  void join(SplitFile& file) {
    FileHash& result = results_[file.index];
    // The last range to finish reads this after every other range has set it (ranges_left orders
    // them), so the lock is not needed here.
    if (file.read_error) {
      result.error = file.read_error;
      return;
    }
    std::uint32_t crc = file.crcs[0];
    for (std::size_t number = 1; number < file.crcs.size(); ++number) {
      crc = crc32_combine(crc, file.crcs[number], file.lengths[number]);
    }
    result.crc = crc_text(crc);
  }

  const native::ClientFolder* folder_;  // none: the paths are the system's own
  std::span<const std::filesystem::path> paths_;
  std::vector<FileHash>& results_;
  const std::stop_token& stop_;
  std::atomic<std::size_t> next_file_{0};
  std::atomic<std::size_t> opening_{0};
  std::atomic<std::size_t> waiting_ranges_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Range> ranges_;
};

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, std::span<const unsigned char> bytes) {
  // ISA-L inverts on entry and exit itself, so results chain like zlib's crc32().
  return crc32_gzip_refl(crc, bytes.data(), bytes.size());
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b) {
  return multiply_modulo(shift_factor(length_b), crc_a) ^ crc_b;
}

std::string crc_text(std::uint32_t crc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(8, '0');
  for (int digit = 7; digit >= 0; --digit) {
    text[static_cast<std::size_t>(digit)] = kHex[crc & 0xF];
    crc >>= 4;
  }
  return text;
}

std::string getFileHash(const std::filesystem::path& path, std::error_code& error) {
  native::InputFile file = native::InputFile::open(path, error);
  if (error) return {};
  Buffer buffer;
  std::uint32_t crc = 0;
  if (error = hash_to_end(file, buffer, crc); error) return {};
  return crc_text(crc);
}

unsigned hash_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers); }

namespace {

std::vector<FileHash> hash_all(const native::ClientFolder* folder, std::span<const std::filesystem::path> paths,
                               const std::stop_token& stop) {
  std::vector<FileHash> results(paths.size());
  if (paths.empty()) return results;
  HashRun run(folder, paths, results, stop);
  // Each worker takes the next piece until none is left, so a share that runs late finds none.
  run_workers(hash_workers(), [&run](std::size_t) { run.work(); });
  for (FileHash& result : results) {
    if (result.crc.empty() && !result.error) result.error = std::make_error_code(std::errc::operation_canceled);
  }
  return results;
}

}  // namespace

std::vector<FileHash> hash_files(std::span<const std::filesystem::path> paths, const std::stop_token& stop) {
  return hash_all(nullptr, paths, stop);
}

std::vector<FileHash> hash_files(const native::ClientFolder& folder, std::span<const std::filesystem::path> relatives,
                                 const std::stop_token& stop) {
  return hash_all(&folder, relatives, stop);
}

}  // namespace duskmire::update
