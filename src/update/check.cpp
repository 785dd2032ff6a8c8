#include "update/check.hpp"

#include "update/client_path.hpp"
#include "update/native_file.hpp"

namespace duskmire::update {

std::vector<CheckItem> plan_check(const std::filesystem::path& folder,
                                  const std::map<std::string, std::string>& files) {
  std::vector<CheckItem> items;
  items.reserve(files.size());
  // Two keys that name one file (on Windows, keys that differ only in letter case) would fetch
  // it twice and list the loser on every check: the first in walk order counts.
  ClientFileNames named;
  for (const auto& [key, crc] : files) {
    if (auto relative = client_file_relative(key); relative && named.first_to_name(folder / *relative)) {
      items.push_back({key, folder / *relative, std::move(*relative), crc});
    }
  }
  return items;
}

bool is_stale(const FileHash& hash, std::string_view expected_crc) {
  // Opening the file answers the status question as well, in one system call instead of two: a
  // file that does not exist (or a folder on its way) fails to open and is listed unhashed; any
  // other failure means that neither its status nor its bytes could be read, and it is listed too.
  return hash.error || hash.crc != expected_crc;
}

std::vector<std::string> find_stale(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& files,
                                    const std::stop_token& stop) {
  std::vector<CheckItem> items = plan_check(folder, files);
  std::vector<std::filesystem::path> paths;
  paths.reserve(items.size());
  for (CheckItem& item : items) paths.push_back(std::move(item.relative));

  // A folder that cannot be opened fails every file, which then counts as missing.
  std::error_code folder_error;
  const native::ClientFolder client = native::ClientFolder::open(folder, folder_error);
  const std::vector<FileHash> hashes = hash_files(client, paths, stop);
  std::vector<std::string> stale;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // A file the stop request came before is neither listed nor passed: the check has no answer.
    if (hashes[i].error == std::errc::operation_canceled) continue;
    if (is_stale(hashes[i], items[i].expected_crc)) stale.push_back(items[i].key);
  }
  return stale;
}

}  // namespace duskmire::update
