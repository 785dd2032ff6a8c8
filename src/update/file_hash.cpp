#include "update/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <isa-l/crc.h>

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

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);  // nothing was written: an error in closing changes nothing
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

struct Buffer {
  struct Free {
    void operator()(unsigned char* bytes) const { ::operator delete[](bytes, std::align_val_t{4096}); }
  };
  // Page-aligned, so that the kernel copies whole pages into it.
  std::unique_ptr<unsigned char[], Free> bytes{
      static_cast<unsigned char*>(::operator new[](kReadSize, std::align_val_t{4096}))};
};

int open_for_hashing(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

// Reads from the descriptor's position to the end, continuing `crc`. 0 or the errno of the read
// that failed.
int hash_to_end(int fd, Buffer& buffer, std::uint32_t& crc) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer.bytes.get(), kReadSize);
    if (count == 0) return 0;
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    crc = crc32_update(crc, {buffer.bytes.get(), static_cast<std::size_t>(count)});
  }
}

// A large file whose ranges several workers hash; the last one to finish joins the CRCs.
struct SplitFile {
  SplitFile(std::size_t index, const struct stat& status, std::size_t ranges)
      : index(index), device(status.st_dev), inode(status.st_ino), crcs(ranges), lengths(ranges),
        ranges_left(ranges) {}

  std::size_t index;
  // Which file was split: a worker that opens the path for a range and finds another file there
  // (a download renamed a new one over it meanwhile) fails the whole file.
  dev_t device;
  ino_t inode;
  std::vector<std::uint32_t> crcs;
  std::vector<std::uint64_t> lengths;  // what each range really read: the file may change meanwhile
  std::atomic<std::size_t> ranges_left;
  std::atomic<int> read_error{0};
};

struct Range {
  std::shared_ptr<SplitFile> file;
  std::size_t number;
};

// One call of hash_files: the files still to take, the ranges waiting for a worker, the results.
class HashRun {
 public:
  HashRun(std::span<const std::filesystem::path> paths, std::vector<FileHash>& results,
          const std::stop_token& stop)
      : paths_(paths), results_(results), stop_(stop) {}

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
    const int fd = open_for_hashing(paths_[index]);
    if (fd < 0) {
      result.error.assign(errno, std::system_category());
      finish_opening();
      return;
    }
    std::uint32_t crc = 0;
    ssize_t first;
    do {
      first = ::read(fd, buffer.bytes.get(), kReadSize);
    } while (first < 0 && errno == EINTR);
    if (first < 0) {
      result.error.assign(errno, std::system_category());
      ::close(fd);
      finish_opening();
      return;
    }
    crc = crc32_update(crc, {buffer.bytes.get(), static_cast<std::size_t>(first)});
    // Only a file that filled the first piece can be large; the others are done in one read more.
    struct stat status {};
    if (static_cast<std::size_t>(first) == kReadSize && ::fstat(fd, &status) == 0 &&
        static_cast<std::uint64_t>(status.st_size) > kSplitAbove) {
      split(index, fd, status, crc, buffer);
      return;
    }
    finish_opening();
    const int error = first == 0 ? 0 : hash_to_end(fd, buffer, crc);
    ::close(fd);
    if (error != 0) {
      result.error.assign(error, std::system_category());
    } else {
      result.crc = crc_text(crc);
    }
  }

  // Offers every range but the first to the other workers and hashes the first itself, going on
  // from the piece it has read already on the descriptor that read it.
  void split(std::size_t index, int fd, const struct stat& status, std::uint32_t crc, Buffer& buffer) {
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const std::size_t count = static_cast<std::size_t>((size + kRangeSize - 1) / kRangeSize);
    const auto file = std::make_shared<SplitFile>(index, status, count);
    {
      const std::lock_guard guard(lock_);
      for (std::size_t number = 1; number < count; ++number) ranges_.push_back({file, number});
      waiting_ranges_.fetch_add(count - 1);
    }
    changed_.notify_all();
    finish_opening();
    read_range(*file, 0, fd, kReadSize, crc, buffer);
    ::close(fd);
  }

  // A range taken from the queue, read through a descriptor of its own: the kernel's read-ahead
  // follows each descriptor's reading, and two workers taking turns on one would defeat it on a
  // cold disk.
  void hash_range(const Range& range, Buffer& buffer) {
    SplitFile& file = *range.file;
    const FileDescriptor fd(open_for_hashing(paths_[file.index]));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
      fail_range(file, range.number, errno);
    } else if (status.st_dev != file.device || status.st_ino != file.inode) {
      fail_range(file, range.number, ESTALE);
    } else {
      read_range(file, range.number, fd.get(), 0, 0, buffer);
    }
  }

  // Hashes range `number` from `already_read` bytes into it on; the last range reads on to the
  // end, wherever that now is.
  void read_range(SplitFile& file, std::size_t number, int fd, std::uint64_t already_read, std::uint32_t crc,
                  Buffer& buffer) {
    const bool last = number + 1 == file.crcs.size();
    const std::uint64_t begin = number * kRangeSize;
    std::uint64_t offset = begin + already_read;
    const std::uint64_t end = last ? UINT64_MAX : begin + kRangeSize;
    while (offset < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, end - offset));
      const ssize_t count = ::pread(fd, buffer.bytes.get(), want, static_cast<off_t>(offset));
      if (count == 0) break;  // the file has become shorter
      if (count < 0) {
        if (errno == EINTR) continue;
        fail_range(file, number, errno);
        return;
      }
      crc = crc32_update(crc, {buffer.bytes.get(), static_cast<std::size_t>(count)});
      offset += static_cast<std::uint64_t>(count);
    }
    file.crcs[number] = crc;
    file.lengths[number] = offset - begin;
    finish_range(file);
  }

  void fail_range(SplitFile& file, std::size_t number, int error) {
    int none = 0;
    file.read_error.compare_exchange_strong(none, error);
    file.lengths[number] = 0;
    finish_range(file);
  }

  void finish_range(SplitFile& file) {
    if (file.ranges_left.fetch_sub(1) == 1) join(file);
  }

  void join(SplitFile& file) {
    FileHash& result = results_[file.index];
    if (const int error = file.read_error.load(); error != 0) {
      result.error.assign(error, std::system_category());
      return;
    }
    std::uint32_t crc = file.crcs[0];
    for (std::size_t number = 1; number < file.crcs.size(); ++number) {
      crc = crc32_combine(crc, file.crcs[number], file.lengths[number]);
    }
    result.crc = crc_text(crc);
  }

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
  error.clear();
  const FileDescriptor file(open_for_hashing(path));
  if (file.get() < 0) {
    error.assign(errno, std::system_category());
    return {};
  }
  Buffer buffer;
  std::uint32_t crc = 0;
  if (const int failed = hash_to_end(file.get(), buffer, crc); failed != 0) {
    error.assign(failed, std::system_category());
    return {};
  }
  return crc_text(crc);
}

unsigned hash_workers() { return std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers); }

std::vector<FileHash> hash_files(std::span<const std::filesystem::path> paths, const std::stop_token& stop) {
  std::vector<FileHash> results(paths.size());
  if (paths.empty()) return results;
  HashRun run(paths, results, stop);
  {
    std::vector<std::jthread> helpers;
    const unsigned wanted = hash_workers() - 1;
    for (unsigned i = 0; i < wanted; ++i) {
      try {
        helpers.emplace_back([&run] { run.work(); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the workers that exist do it all
      }
    }
    run.work();
  }  // every helper has ended here
  for (FileHash& result : results) {
    if (result.crc.empty() && !result.error) result.error = std::make_error_code(std::errc::operation_canceled);
  }
  return results;
}

}  // namespace duskmire::update
