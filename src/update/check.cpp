#include "update/check.hpp"

#include "update/client_path.hpp"
#include "update/file_hash.hpp"

namespace duskmire::update {

std::vector<CheckItem> plan_check(const std::filesystem::path& folder,
                                  const std::map<std::string, std::string>& files) {
  std::vector<CheckItem> items;
  items.reserve(files.size());
  for (const auto& [key, crc] : files) {
    if (auto path = client_file_path(folder, key)) {
      items.push_back({key, std::move(*path), crc});
    }
  }
  return items;
}

bool is_stale(const CheckItem& item) {
  std::error_code error;
  const auto status = std::filesystem::status(item.path, error);
  // Only "not found" skips the hashing; any other trouble reading the status is left to the
  // hash, which lists the file if it cannot read it either.
  if (status.type() == std::filesystem::file_type::not_found) return true;
  const std::string crc = getFileHash(item.path, error);
  return error || crc != item.expected_crc;
}

std::vector<std::string> find_stale(const std::filesystem::path& folder,
                                    const std::map<std::string, std::string>& files,
                                    const std::stop_token& stop) {
  std::vector<std::string> stale;
  for (const CheckItem& item : plan_check(folder, files)) {
    if (stop.stop_requested()) break;
    if (is_stale(item)) stale.push_back(item.key);
  }
  return stale;
}

}  // namespace duskmire::update
