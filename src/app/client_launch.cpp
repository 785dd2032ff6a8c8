#include "app/client_launch.hpp"

#include <filesystem>

#include "app/client_process.hpp"
#include "update/client_path.hpp"

namespace duskmire::app {

namespace {

// The folder as an absolute, tidy path (separators, "." and ".." resolved, no trailing separator),
// or unchanged when that fails. The name is UTF-8, as everything the page sends.
std::filesystem::path absolute_folder(const std::string& install_dir) {
  const std::filesystem::path given = update::path_from_utf8(install_dir);
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(install_dir.empty() ? "." : given, error);
  if (error) return given;
  folder = folder.lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

}  // namespace

bool start_game_client(const std::string& install_dir) {
  const std::filesystem::path folder = absolute_folder(install_dir);
  return start_client_process(folder, folder / kClientExecutable);
}

}  // namespace duskmire::app
