#include "update/download.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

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
  explicit Temporary(const std::filesystem::path& target) {
    static std::atomic<unsigned long> counter{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
      number_ = ++counter;
      temporaries_in_use().add(number_);
      path_ = temporary_name(target, number_);
      std::error_code error;
      file_.emplace(native::OutputFile::create_new(path_, error));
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
    if (!renamed_) native::remove_file(path_);
    temporaries_in_use().remove(number_);
  }
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  [[nodiscard]] bool made() const { return made_; }
  native::OutputFile& file() { return *file_; }  // only once made
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The file now stands in the target's place: nothing is left to remove.
  void renamed() { renamed_ = true; }

 private:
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

FetchResult fetch_file(net::HttpClient& http, const std::string& address,
                       const std::filesystem::path& target) {
  // Made before the request: a target that cannot be written is not worth a download.
  Temporary temporary(target);
  if (!temporary.made()) return FetchResult::not_writable;
  native::OutputFile& file = temporary.file();

  // Large pieces: a client file goes to disk in as few reads and writes as the connection allows.
  const auto outcome = http.get(
      address,
      [&file](std::string_view piece) {
        return file.write_all({reinterpret_cast<const unsigned char*>(piece.data()), piece.size()});
      },
      net::HttpClient::Pieces::large);
  const bool closed = file.close();  // a delayed write error shows up here
  if (!outcome.ok() || !closed || outcome.status >= 400) return FetchResult::failed;

  // The new content takes the old file's place and with it its permission bits: an executable
  // stays executable, a private file private.
  std::error_code status_error;
  const auto old_status = std::filesystem::status(target, status_error);
  if (!status_error && std::filesystem::is_regular_file(old_status)) {
    std::error_code ignored;
    std::filesystem::permissions(temporary.path(), old_status.permissions(), std::filesystem::perm_options::replace,
                                 ignored);
  }
  // On Windows this fails while the game holds the target open without allowing deletion; the
  // old file then stays, and the next check lists it again.
  if (native::replace_file(temporary.path(), target)) return FetchResult::not_writable;
  temporary.renamed();
  return FetchResult::replaced;
}

void remove_abandoned_temporaries(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  const unsigned long self = native::process_number();
  std::error_code error;
  fs::recursive_directory_iterator entry(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
    const auto owner = temporary_owner(entry->path().filename().string());
    if (!owner) continue;
    std::error_code status_error;
    if (entry->symlink_status(status_error).type() != fs::file_type::regular) continue;
    const bool abandoned = owner->process == self ? !temporaries_in_use().contains(owner->number)
                                                  : !native::process_is_running(owner->process);
    if (abandoned) native::remove_file(entry->path());
  }
}

}  // namespace duskmire::update
