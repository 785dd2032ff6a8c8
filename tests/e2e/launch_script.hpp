// The script WebKitWebDriver runs to start a launcher as a player would: in the player's folder
// (where its client_files go), with folders of the test's own for what the launcher keeps
// elsewhere, so that nothing of one test reaches the next or the machine's user.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace duskmire::e2e {

struct LaunchScript {
  std::filesystem::path launcher = DUSKMIRE_LAUNCHER;
  std::filesystem::path player;  // the folder it starts in
  // Folders set for it as variables, XDG_DATA_HOME (its web view's data) among them as a rule.
  std::vector<std::pair<std::string, std::filesystem::path>> environment;
  // Where its standard error goes, when a test wants to show it.
  std::optional<std::filesystem::path> standard_error;
  // Where its exit status is written once it has ended; without one the script becomes the
  // launcher (exec), and the driver sees its end directly.
  std::optional<std::filesystem::path> status_file;
};

// Writes the script to `script` (owner-executable) and makes the player's folder and those the
// variables name.
inline void write_launch_script(const std::filesystem::path& script, const LaunchScript& how) {
  const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
  std::filesystem::create_directories(how.player);
  for (const auto& [name, folder] : how.environment) std::filesystem::create_directories(folder);
  std::ofstream out(script);
  out << "#!/bin/sh\ncd " << quoted(how.player) << " || exit 99\n";
  for (const auto& [name, value] : how.environment) out << name << "=" << quoted(value) << " ";
  if (!how.status_file) out << "exec ";
  out << quoted(how.launcher);
  if (how.standard_error) out << " 2>" << quoted(*how.standard_error);
  out << "\n";
  if (how.status_file) out << "echo $? > " << quoted(*how.status_file) << "\n";
  out.close();
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

}  // namespace duskmire::e2e
