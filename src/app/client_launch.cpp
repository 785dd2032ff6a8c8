#include "app/client_launch.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "app/client_process.hpp"
#include "update/client_path.hpp"

namespace duskmire::app {

namespace {

// The folder as an absolute, tidy path (separators, "." and ".." resolved, no trailing separator),
// or unchanged when that fails. The name is UTF-8, as everything the page sends.
std::filesystem::path client_folder(const std::string& install_dir) {
  const std::filesystem::path given = update::path_from_utf8(install_dir);
  return absolute_folder(install_dir.empty() ? "." : given).value_or(given);
}

}  // namespace

bool is_windows_program(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::array<unsigned char, 0x40> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return false;
  if (header[0] != 'M' || header[1] != 'Z') return false;
  const std::uint32_t pe_offset = header[0x3C] | header[0x3D] << 8 | header[0x3E] << 16 |
                                  static_cast<std::uint32_t>(header[0x3F]) << 24;
  std::array<char, 4> signature{};
  if (!in.seekg(pe_offset) || !in.read(signature.data(), signature.size())) return false;
  return signature == std::array<char, 4>{'P', 'E', '\0', '\0'};
}

bool start_game_client(const std::string& install_dir) {
  const std::filesystem::path folder = client_folder(install_dir);
  return start_client_process(folder, folder / kClientExecutable);
}

}  // namespace duskmire::app
