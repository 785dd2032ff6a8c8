#include "log/launcher_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include "log/log_platform.hpp"
#include "state/state_folder.hpp"

namespace duskmire::log {

namespace {

struct Destination {
  std::mutex lock;
  std::optional<std::filesystem::path> chosen;  // nothing: the default place, found on first use
  bool folder_made = false;
};

Destination& destination() {
  static Destination instance;
  return instance;
}

std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char full[48];
  std::snprintf(full, sizeof full, "%.*s.%03dZ", static_cast<int>(length), text, static_cast<int>(millis));
  return full;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
  }
  return "error";
}

// One line of text whatever `text` holds: a line break would let a reply's text pass for an entry
// of its own, and a control byte or a byte that is no UTF-8 (a hostile key, a server's reason)
// would make the file binary to the tools a player sends it with. Such bytes are written as \xNN.
void append_one_line(std::string& line, std::string_view text) {
  constexpr char kDigits[] = "0123456789abcdef";
  const auto escape = [&](unsigned char byte) {
    line += "\\x";
    line += kDigits[byte >> 4];
    line += kDigits[byte & 0xF];
  };
  std::size_t at = 0;
  while (at < text.size()) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte == '\n') {
      line += "\\n";
    } else if (byte == '\r') {
      line += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
    } else if (byte < 0x80) {
      line += static_cast<char>(byte);
    } else {
      // A whole well-formed sequence (no overlong form, no surrogate, nothing past U+10FFFF) is
      // kept; anything else goes byte by byte.
      const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
      bool whole = length != 0 && byte <= 0xF4 && at + length <= text.size();
      for (std::size_t i = 1; whole && i < length; ++i) {
        whole = (static_cast<unsigned char>(text[at + i]) & 0xC0) == 0x80;
      }
      if (whole && length >= 3) {
        const auto second = static_cast<unsigned char>(text[at + 1]);
        whole = !(byte == 0xE0 && second < 0xA0) && !(byte == 0xED && second >= 0xA0) &&
                !(byte == 0xF0 && second < 0x90) && !(byte == 0xF4 && second >= 0x90);
      }
      if (!whole) {
        escape(byte);
      } else {
        line.append(text.substr(at, length));
        at += length;
        continue;
      }
    }
    ++at;
  }
}

// Needs the destination's lock.
std::filesystem::path current_file(Destination& place) {
  if (!place.chosen) {
    const std::filesystem::path folder = state::state_folder();
    place.chosen = folder.empty() ? std::filesystem::path() : folder / "launcher.log";
  }
  return *place.chosen;
}

}  // namespace

void write(Level level, std::string_view text) {
  std::string line = timestamp();
  line += " [" + std::to_string(process_number()) + "] ";
  line += level_name(level);
  line += ' ';
  append_one_line(line, text);
  line += '\n';

  Destination& place = destination();
  const std::lock_guard guard(place.lock);
  const std::filesystem::path path = current_file(place);
  if (path.empty()) return;
  std::error_code error;
  if (!place.folder_made) {
    std::filesystem::create_directories(path.parent_path(), error);
    place.folder_made = true;  // once: a folder that cannot be made will not be made on the next entry
  }
  // Opened for each entry, which are few: another launcher may rotate the file meanwhile, and a
  // file held open would keep it from doing so on Windows.
  if (const auto size = std::filesystem::file_size(path, error); !error && size >= kRotateAt) {
    std::filesystem::path old = path;
    old += ".1";
    std::filesystem::rename(path, old, error);  // replaces the older one; failing, the file grows on
  }
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return;
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::filesystem::path file() {
  Destination& place = destination();
  const std::lock_guard guard(place.lock);
  return current_file(place);
}

void use_file(std::filesystem::path path) {
  Destination& place = destination();
  const std::lock_guard guard(place.lock);
  place.chosen = std::move(path);
  place.folder_made = false;
}

std::filesystem::path default_place() {
  const std::filesystem::path folder = state::state_folder();
  return folder.empty() ? folder : folder / "launcher.log";
}

std::string address(std::string_view url) {
  // scheme://user:password@host/... : the credentials end at the last "@" before the path.
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  const std::size_t path = url.find_first_of("/?#", authority);
  const std::string_view authority_part = url.substr(authority, path == std::string_view::npos ? url.npos : path - authority);
  const auto at = authority_part.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string cleaned(url.substr(0, authority));
  cleaned += url.substr(authority + at + 1);
  return cleaned;
}

}  // namespace duskmire::log
