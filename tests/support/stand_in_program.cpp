// A stand-in for a program the launcher starts (the game client, or Wine in front of it). It writes
// how it was started into the file named by DUSKMIRE_STAND_IN_REPORT, as name=value lines, and
// ends: its arguments, working folder, session, open descriptors and one marker variable of the
// environment. Compiled rather than a script so that no interpreter's own descriptors muddle the
// list.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string descriptor_list() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return "unreadable";
  const int own = ::dirfd(folder);
  std::string list;
  for (const dirent* entry = ::readdir(folder); entry != nullptr; entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    std::error_code error;
    const auto target = std::filesystem::read_symlink("/proc/self/fd/" + name, error);
    list += (list.empty() ? "" : " ") + name + "->" + target.string();
  }
  ::closedir(folder);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  const char* report = std::getenv("DUSKMIRE_STAND_IN_REPORT");
  if (report == nullptr) return 2;
  const std::string partial = std::string(report) + ".part";
  {
    // Gathered before the report file adds a descriptor of its own.
    const std::string descriptors = descriptor_list();
    std::error_code error;
    const std::string folder = std::filesystem::current_path(error).string();
    const char* mark = std::getenv("DUSKMIRE_LAUNCH_MARK");

    std::ofstream out(partial);
    for (int i = 0; i < argc; ++i) out << "argument" << i << '=' << argv[i] << '\n';
    out << "folder=" << folder << '\n';
    out << "descriptors=" << descriptors << '\n';
    out << "session_leader=" << (::getsid(0) == ::getpid() ? "yes" : "no") << '\n';
    out << "mark=" << (mark != nullptr ? mark : "") << '\n';
    if (!out.flush()) return 3;
  }
  return std::rename(partial.c_str(), report) == 0 ? 0 : 3;
}
