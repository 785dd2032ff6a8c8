#include "update/download.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "log/launcher_log.hpp"
#include "update/client_path.hpp"
#include "update/file_hash.hpp"
#include "update/native_file.hpp"

namespace duskmire::update {

namespace {

constexpr std::string_view kTemporaryPrefix = ".duskmire-";
constexpr std::string_view kTemporarySuffix = ".part";

// The numbers of this process's temporary files that are being written now. A file of ours that
// is not among them was left by an earlier process that had the same number.
class TemporariesInUse {
 public:
  void add(unsigned long number) {
    const std::lock_guard lock(mutex_);
    numbers_.insert(number);
  }
  void remove(unsigned long number) {
    const std::lock_guard lock(mutex_);
    numbers_.erase(number);
  }
  bool contains(unsigned long number) {
    const std::lock_guard lock(mutex_);
    return numbers_.contains(number);
  }

 private:
  std::mutex mutex_;
  std::set<unsigned long> numbers_;
};

TemporariesInUse& temporaries_in_use() {
  static TemporariesInUse in_use;
  return in_use;
}

// A name in the target's folder that no other download, in this process or another, uses at the
// same time: ".duskmire-<process>-<number>.part". It does not grow with the target's name, which
// may already be as long as the file system allows, and is never listed in a manifest.
std::filesystem::path temporary_name(const std::filesystem::path& target, unsigned long number) {
  return target.parent_path() / (std::string(kTemporaryPrefix) + std::to_string(native::process_number()) + "-" +
                                 std::to_string(number) + std::string(kTemporarySuffix));
}

struct TemporaryOwner {
  unsigned long process = 0;
  unsigned long number = 0;
};

// The process and number in a temporary file's name; nothing for any other name.
std::optional<TemporaryOwner> temporary_owner(std::string_view name) {
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return std::nullopt;
  name.remove_prefix(kTemporaryPrefix.size());
  name.remove_suffix(kTemporarySuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto read = [](std::string_view digits, unsigned long& value) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
  };
  TemporaryOwner owner;
  if (!read(name.substr(0, dash), owner.process) || !read(name.substr(dash + 1), owner.number)) return std::nullopt;
  return owner;
}

// A temporary file made beside a target, known to be in use until it has been renamed over the
// target or removed.
class Temporary {
 public:
  // Creates the file; not made when the folder does not allow it.
  Temporary(const native::ClientFolder& folder, const std::filesystem::path& target) : folder_(folder) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
      number_ = ++counter;
      temporaries_in_use().add(number_);
      path_ = temporary_name(target, number_);
      std::error_code error;
      file_.emplace(folder_.create_new(path_, error));
      if (file_->is_open()) {
        made_ = true;
        return;
      }
      file_.reset();
      temporaries_in_use().remove(number_);
      if (error != std::errc::file_exists) return;
    }
  }
  ~Temporary() {
    if (!made_) return;
    if (!renamed_) folder_.remove_file(path_);
    temporaries_in_use().remove(number_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  [[nodiscard]] bool made() const { return made_; }
  native::OutputFile& file() { return *file_; }  // only once made
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }  // in the folder
  // The file now stands in the target's place: nothing is left to remove.
  void renamed() { renamed_ = true; }

 private:
  const native::ClientFolder& folder_;
  std::filesystem::path path_;
  unsigned long number_ = 0;
  std::optional<native::OutputFile> file_;
  bool made_ = false;
  bool renamed_ = false;
};

}  // namespace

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

class CrcCheck final : public BodyCheck {
 public:
  explicit CrcCheck(std::string expected) : expected_(std::move(expected)) {}
  void take(std::span<const unsigned char> piece) override { crc_ = crc32_update(crc_, piece); }
  // Byte for byte, as the check compares: a text in capital letters never matches.
  [[nodiscard]] bool passes() const override { return crc_text(crc_) == expected_; }

 private:
  std::string expected_;
  std::uint32_t crc_ = 0;
};

// A file whose body is on its way into its temporary file.
struct InFlight {
  InFlight(const native::ClientFolder& folder, FileRequest& request)
      : request(request), temporary(folder, *request.target) {}
  FileRequest& request;
  Temporary temporary;
  std::uint64_t received = 0;
};

// What became of a file whose transfer has ended: its temporary file renamed over the target, or
// removed.
FetchResult settle(const native::ClientFolder& folder, InFlight& file, const net::HttpClient::Outcome& outcome) {
  const bool closed = file.temporary.file().close();  // a delayed write error shows up here
  if (file.request.size) {
    if (outcome.too_large) {
      log::error("GET " + log::address(file.request.address) + ": the body is longer than its signed size of " +
                 std::to_string(*file.request.size) + " bytes; it was cut there and nothing of it is kept");
      return FetchResult::rejected;
    }
    if (outcome.ok() && outcome.status < 400 && file.received != *file.request.size) {
      log::error("GET " + log::address(file.request.address) + ": the body is " + std::to_string(file.received) +
                 " bytes, shorter than its signed size of " + std::to_string(*file.request.size) +
                 " bytes; nothing of it is kept");
      return FetchResult::rejected;
    }
  }
  if (!outcome.ok() || !closed || outcome.status >= 400) return FetchResult::failed;
  for (const auto& check : file.request.checks) {
    if (!check->passes()) return FetchResult::rejected;
  }
  const std::filesystem::path& target = *file.request.target;
  // On Windows this fails while the game holds the target open without allowing deletion; the
  // old file then stays, and the next check lists it again.
  if (folder.replace_file(file.temporary.path(), target)) return FetchResult::not_writable;
  file.temporary.renamed();
  return FetchResult::replaced;
}

}  // namespace

std::unique_ptr<BodyCheck> crc_check(std::string expected_crc) {
  return std::make_unique<CrcCheck>(std::move(expected_crc));
}

void fetch_files(net::HttpClient& http, const native::ClientFolder& folder, std::span<FileRequest> files,
                 unsigned streams,
                 const std::function<void(std::size_t)>& reached,
                 const std::function<void(std::size_t, FetchResult)>& finished) {
  const std::size_t count = files.size();
  streams = std::max(streams, 1u);
  std::vector<std::optional<FetchResult>> results(count);
  std::vector<std::unique_ptr<InFlight>> in_flight(count);  // at most `streams` set at a time
  net::HttpClient::Batch batch(http);

  std::size_t next = 0;      // the first file not started yet
  std::size_t reported = 0;  // the first file not finished on the callbacks' side
  bool reached_reported = false;
  while (reported < count) {
    while (next < count && batch.in_flight() < streams) {
      FileRequest& request = files[next];
      const std::size_t index = next++;
      if (!request.target) {
        results[index] = FetchResult::failed;
        continue;
      }
      // A launcher that is closing makes no more folders or files, and asks for nothing.
      if (http.abandoned()) {
        results[index] = FetchResult::failed;
        continue;
      }
      folder.make_folders(request.target->parent_path());
      // Made before the request: a target that cannot be written is not worth a download.
      auto file = std::make_unique<InFlight>(folder, request);
      if (!file->temporary.made()) {
        results[index] = FetchResult::not_writable;
        continue;
      }
      // Large pieces: a client file goes to disk in as few reads and writes as the connection
      // allows, each piece seen by the checks on its way.
      batch.start(
          index, request.address,
          [file = file.get()](std::string_view piece) {
            const std::span bytes(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
            for (const auto& check : file->request.checks) check->take(bytes);
            file->received += bytes.size();
            return file->temporary.file().write_all(bytes);
          },
          net::HttpClient::Pieces::large,
          request.size ? static_cast<std::size_t>(std::min<std::uint64_t>(*request.size, net::HttpClient::kNoBodyLimit))
                       : net::HttpClient::kNoBodyLimit);
      in_flight[index] = std::move(file);
    }
    // Everything that can be told now, in list order.
    while (reported < count) {
      if (!reached_reported) {
        reached(reported);
        reached_reported = true;
      }
      if (!results[reported]) break;
      finished(reported, *results[reported]);
      ++reported;
      reached_reported = false;
    }
    if (reported == count) break;
    for (const auto& ended : batch.wait()) {
      results[ended.id] = settle(folder, *in_flight[ended.id], ended.outcome);
      in_flight[ended.id].reset();  // closes nothing more: the file was closed, then renamed or removed
    }
  }
}

void remove_abandoned_temporaries(const native::ClientFolder& folder) {
  const unsigned long self = native::process_number();
  // The client folder's walk: it follows no foreign link or junction out of the folder, and hands
  // the names over as UTF-8 without throwing on names that are not valid UTF-16.
  folder.walk_files(true, [self, &folder](const std::filesystem::path& path, std::string_view name) {
    const auto owner = temporary_owner(name);
    if (!owner) return;
    const bool abandoned = owner->process == self ? !temporaries_in_use().contains(owner->number)
                                                  : !native::process_is_running(owner->process);
    if (abandoned) folder.remove_file(path);
  });
}

}  // namespace duskmire::update
