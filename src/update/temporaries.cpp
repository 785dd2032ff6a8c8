#include "update/temporaries.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "update/native_file.hpp"
#include "update/sha256.hpp"

namespace duskmire::update {

namespace {

constexpr std::string_view kPrefix = ".duskmire-";
constexpr std::string_view kResumablePrefix = ".duskmire-resume-";
constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kRecordSuffix = ".state";
constexpr std::size_t kDigestDigits = 32;
constexpr std::string_view kRecordForm = "duskmire-resume 1";
constexpr std::size_t kRecordLimit = 4096;
// A validator longer than this, or with other than printable ASCII, is not kept: no server's real
// one is, and the record must stay a few lines of text.
constexpr std::size_t kValidatorLimit = 1024;

// The numbers of this process's private temporary files that are in use now. A file of ours that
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

struct TemporaryOwner {
  unsigned long process = 0;
  unsigned long number = 0;
};

bool read_number(std::string_view digits, unsigned long& value) {
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return !digits.empty() && error == std::errc{} && end == digits.data() + digits.size();
}

// The process and number in a private temporary file's name; nothing for any other name.
std::optional<TemporaryOwner> temporary_owner(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kPartSuffix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  name.remove_suffix(kPartSuffix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  TemporaryOwner owner;
  if (!read_number(name.substr(0, dash), owner.process) || !read_number(name.substr(dash + 1), owner.number)) {
    return std::nullopt;
  }
  return owner;
}

bool is_digest(std::string_view text) {
  return text.size() == kDigestDigits &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// For a resumable temporary's name or its record's: the name of the temporary itself.
std::optional<std::string> resumable_part_of(std::string_view name) {
  if (!name.starts_with(kResumablePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kResumablePrefix.size());
  for (const std::string_view suffix : {kPartSuffix, kRecordSuffix}) {
    if (rest.ends_with(suffix) && is_digest(rest.substr(0, rest.size() - suffix.size()))) {
      return std::string(kResumablePrefix) + std::string(rest.substr(0, kDigestDigits)) + std::string(kPartSuffix);
    }
  }
  return std::nullopt;
}

bool fits_a_record(std::string_view text) {
  if (text.size() > kValidatorLimit) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

}  // namespace

std::string expected_version(std::string_view crc, const std::optional<std::string>& sha256,
                             std::optional<std::uint64_t> size) {
  if (sha256 && size) return "sha256 " + *sha256 + " size " + std::to_string(*size);
  return "crc " + std::string(crc);
}

ResumableNames resumable_names(const std::filesystem::path& target, std::string_view version) {
  const std::u8string path = target.generic_u8string();
  Sha256 sha;
  sha.update(as_bytes(std::string_view(reinterpret_cast<const char*>(path.data()), path.size())));
  sha.update(as_bytes(std::string_view("\n", 1)));
  sha.update(as_bytes(version));
  const std::string digest = hex_text(sha.digest()).substr(0, kDigestDigits);
  const std::string stem = std::string(kResumablePrefix) + digest;
  const std::filesystem::path folder = target.parent_path();
  return {.part = folder / (stem + std::string(kPartSuffix)), .record = folder / (stem + std::string(kRecordSuffix))};
}

std::optional<ResumeRecord> read_resume_record(const native::ClientFolder& folder,
                                               const std::filesystem::path& record) {
  std::error_code error;
  native::InputFile file = folder.open_file(record, error);
  if (error) return std::nullopt;
  std::string text(kRecordLimit + 1, '\0');
  std::size_t count = 0;
  while (count < text.size()) {
    const std::size_t got =
        file.read({reinterpret_cast<unsigned char*>(text.data()) + count, text.size() - count}, error);
    if (error) return std::nullopt;
    if (got == 0) break;
    count += got;
  }
  if (count > kRecordLimit) return std::nullopt;
  text.resize(count);
  // Exactly the lines write_resume_record writes, in its order.
  std::vector<std::string_view> lines;
  for (std::string_view rest = text; !rest.empty();) {
    const auto end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a record cut short
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const auto value = [&lines](std::size_t at, std::string_view name) -> std::optional<std::string_view> {
    if (at >= lines.size() || !lines[at].starts_with(name) || lines[at].size() < name.size() + 1 ||
        lines[at][name.size()] != ' ') {
      return std::nullopt;
    }
    return lines[at].substr(name.size() + 1);
  };
  if (lines.size() != 5 || lines[0] != kRecordForm) return std::nullopt;
  const auto version = value(1, "version");
  const auto validator = value(2, "validator");
  const auto length = value(3, "length");
  const auto complete = value(4, "complete");
  if (!version || !validator || !length || !complete || !fits_a_record(*validator)) return std::nullopt;
  ResumeRecord read{.version = std::string(*version), .validator = std::string(*validator)};
  const auto [end, failure] = std::from_chars(length->data(), length->data() + length->size(), read.length);
  if (length->empty() || failure != std::errc{} || end != length->data() + length->size()) return std::nullopt;
  if (*complete != "0" && *complete != "1") return std::nullopt;
  read.complete = *complete == "1";
  return read;
}

std::error_code write_resume_record(const native::ClientFolder& folder, const std::filesystem::path& record,
                                    const ResumeRecord& contents) {
  const std::string text = std::string(kRecordForm) + "\nversion " + contents.version + "\nvalidator " +
                           (fits_a_record(contents.validator) ? contents.validator : std::string()) + "\nlength " +
                           std::to_string(contents.length) + "\ncomplete " + (contents.complete ? "1" : "0") + "\n";
  const PrivateTemporary fresh(record);
  std::error_code error;
  native::OutputFile file = folder.create_new(fresh.path(), error);
  if (error) return error;
  const bool written = file.write_all(as_bytes(text));
  const bool closed = file.close();
  if (!written || !closed) {
    folder.remove_file(fresh.path());
    return std::make_error_code(std::errc::io_error);
  }
  if ((error = folder.replace_file(fresh.path(), record, std::chrono::milliseconds(0)))) folder.remove_file(fresh.path());
  return error;
}

void remove_resumable(const native::ClientFolder& folder, const ResumableNames& names) {
  folder.remove_file(names.record);
  folder.remove_file(names.part);
}

PrivateTemporary::PrivateTemporary(const std::filesystem::path& target) {
  static std::atomic<unsigned long> counter{0};
  number_ = ++counter;
  temporaries_in_use().add(number_);
  path_ = target.parent_path() / (std::string(kPrefix) + std::to_string(native::process_number()) + "-" +
                                  std::to_string(number_) + std::string(kPartSuffix));
}

PrivateTemporary::~PrivateTemporary() { temporaries_in_use().remove(number_); }

void remove_abandoned_temporaries(const native::ClientFolder& folder, const std::set<std::filesystem::path>* current) {
  const unsigned long self = native::process_number();
  // The client folder's walk: it follows no foreign link or junction out of the folder, and hands
  // the names over as UTF-8 without throwing on names that are not valid UTF-16.
  folder.walk_files(true, [&](const std::filesystem::path& path, std::string_view name) {
    if (const auto owner = temporary_owner(name)) {
      const bool abandoned = owner->process == self ? !temporaries_in_use().contains(owner->number)
                                                    : !native::process_is_running(owner->process);
      if (abandoned) folder.remove_file(path);
      return;
    }
    if (current == nullptr) return;
    const auto part_name = resumable_part_of(name);
    if (!part_name) return;
    const std::filesystem::path part = path.parent_path() / std::filesystem::path(std::u8string(
                                                                 part_name->begin(), part_name->end()));
    if (current->contains(part)) return;
    // Claimed while it goes, so that a download that holds it (another launcher's, which may
    // read another manifest) keeps it and its record.
    std::error_code error;
    const native::TemporaryClaim claim = folder.claim(part, false, error);
    if (error == std::errc::device_or_resource_busy) return;
    folder.remove_file(path);
    if (claim.held()) folder.remove_file(part);
  });
}

}  // namespace duskmire::update
