#include "update/verified_files.hpp"

#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/launcher_log.hpp"
#include "update/state_file.hpp"

namespace duskmire::update {

namespace {

constexpr std::string_view kHeader = "duskmire verified files 1";
constexpr std::string_view kFolderLine = "folder ";

// One process's checks save one after another: each reads the file afresh and writes it whole.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

template <typename Number>
bool read_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool is_sha256_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Section {
  std::string folder;
  std::string_view lines;  // its entry lines, each with its line end
};

// The file's sections in file order; nothing when any line is not of the form.
std::optional<std::vector<Section>> sections_of(std::string_view text, std::string& problem) {
  std::vector<Section> sections;
  std::size_t line_number = 0;
  const auto fail = [&](const std::string& why) {
    problem = "is corrupt (line " + std::to_string(line_number) + ": " + why + ")";
    return std::nullopt;
  };
  bool first = true;
  while (!text.empty()) {
    ++line_number;
    const auto end = text.find('\n');
    if (end == std::string_view::npos) return fail("no line end");
    const std::string_view line = text.substr(0, end);
    const std::string_view with_end = text.substr(0, end + 1);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kHeader) return fail("not a file of verified client files");
      first = false;
      continue;
    }
    if (line.starts_with(kFolderLine)) {
      auto folder = state_file::unescaped(line.substr(kFolderLine.size()));
      if (!folder) return fail("a folder that is not written as it should be");
      sections.push_back({std::move(*folder), {}});
      continue;
    }
    if (sections.empty()) return fail("an entry before any folder");
    // Entry lines stand one after another: their span grows line by line.
    Section& section = sections.back();
    section.lines = section.lines.empty() ? with_end
                                          : std::string_view(section.lines.data(), section.lines.size() + with_end.size());
  }
  if (first) return fail("empty");
  return sections;
}

struct ParsedEntry {
  std::string key;
  native::FileStamp stamp;
  std::string sha256;
};

// One entry line (without its line end): volume, file, size, modified, SHA-256, key.
std::optional<ParsedEntry> entry_of(std::string_view line) {
  std::string_view fields[6];
  for (std::size_t i = 0; i < 6; ++i) {
    const auto blank = i == 5 ? std::string_view::npos : line.find(' ');
    if (i < 5 && blank == std::string_view::npos) return std::nullopt;
    fields[i] = line.substr(0, blank);
    line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  }
  ParsedEntry entry;
  if (!read_number(fields[0], entry.stamp.identity.volume) || !read_number(fields[1], entry.stamp.identity.file) ||
      !read_number(fields[2], entry.stamp.size) || !read_number(fields[3], entry.stamp.modified) ||
      !is_sha256_text(fields[4])) {
    return std::nullopt;
  }
  auto key = state_file::unescaped(fields[5]);
  if (!key) return std::nullopt;
  entry.sha256 = std::string(fields[4]);
  entry.key = std::move(*key);
  return entry;
}

}  // namespace

VerifiedFiles VerifiedFiles::load(const std::filesystem::path& file, const std::filesystem::path& folder) {
  VerifiedFiles verified;
  verified.file_ = file;
  std::error_code ignored;
  verified.folder_ = utf8_of(std::filesystem::absolute(folder, ignored).lexically_normal());
  if (file.empty()) return verified;
  std::string problem;
  const auto text = state_file::read(file, kFileLimit, problem);
  if (!text) {
    if (!problem.empty()) log::warning("the state file " + utf8_of(file) + " " + problem + "; it is not used");
    return verified;
  }
  const auto sections = sections_of(*text, problem);
  if (!sections) {
    log::warning("the state file " + utf8_of(file) + " " + problem + "; it is not used");
    return verified;
  }
  for (const Section& section : *sections) {
    if (section.folder != verified.folder_) continue;
    std::string_view lines = section.lines;
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      auto entry = entry_of(lines.substr(0, end));
      lines.remove_prefix(end + 1);
      if (!entry) {
        log::warning("the state file " + utf8_of(file) + " has an entry that is not written as it should be; it is "
                     "not used");
        verified.entries_.clear();
        return verified;
      }
      verified.entries_.insert_or_assign(std::move(entry->key), Entry{entry->stamp, std::move(entry->sha256)});
    }
  }
  return verified;
}

std::optional<std::string> VerifiedFiles::sha256_of(const std::string& key, const native::FileStamp& stamp) const {
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.stamp != stamp) return std::nullopt;
  return found->second.sha256;
}

void VerifiedFiles::remember(const std::string& key, const native::FileStamp& stamp, std::string sha256) {
  Entry entry{stamp, std::move(sha256)};
  const auto found = entries_.find(key);
  if (found != entries_.end() && found->second == entry) return;
  entries_.insert_or_assign(key, std::move(entry));
  changed_ = true;
}

void VerifiedFiles::forget(const std::string& key) { changed_ |= entries_.erase(key) != 0; }

void VerifiedFiles::retain_only(const std::map<std::string, std::string>& files) {
  changed_ |= std::erase_if(entries_, [&](const auto& entry) { return !files.contains(entry.first); }) != 0;
}

void VerifiedFiles::save() {
  if (!changed_ || file_.empty()) return;
  changed_ = false;
  std::string section = std::string(kFolderLine) + state_file::escaped(folder_) + "\n";
  for (const auto& [key, entry] : entries_) {
    section += std::to_string(entry.stamp.identity.volume) + ' ' + std::to_string(entry.stamp.identity.file) + ' ' +
               std::to_string(entry.stamp.size) + ' ' + std::to_string(entry.stamp.modified) + ' ' + entry.sha256 +
               ' ' + state_file::escaped(key) + '\n';
  }
  std::string text = std::string(kHeader) + "\n";
  if (text.size() + section.size() > kFileLimit) {
    log::warning("the verified client files of " + folder_ + " are too many for the state file " + utf8_of(file_) +
                 "; they are not remembered");
    return;
  }
  const std::lock_guard guard(save_lock());
  // The most recently checked folder first, then the others as the file holds them now (another
  // launcher may have written since this one read it), as many as fit.
  text += section;
  std::string problem;
  const auto current = state_file::read(file_, kFileLimit, problem);
  std::size_t folders = 1;
  if (current) {
    if (const auto sections = sections_of(*current, problem)) {
      for (const Section& other : *sections) {
        if (other.folder == folder_ || folders == kFolders) continue;
        const std::string heading = std::string(kFolderLine) + state_file::escaped(other.folder) + "\n";
        if (text.size() + heading.size() + other.lines.size() > kFileLimit) break;
        text += heading;
        text += other.lines;
        ++folders;
      }
    }
  }
  if (const auto error = state_file::write(file_, text)) {
    log::warning("cannot write the state file " + utf8_of(file_) + ": " + error.message() +
                 "; the next check hashes the client files again");
  }
}

}  // namespace duskmire::update
