// The launcher's log: what went wrong and why, for the player and for whoever helps them.
//
// One file per user, in the platform's place for such state (log_place): on Linux
// $XDG_STATE_HOME/duskmire/launcher.log (by default ~/.local/state/duskmire/launcher.log), on
// Windows %LOCALAPPDATA%\Duskmire\launcher.log. Each line is one entry: a UTC timestamp with
// milliseconds, the process number (two launchers may run at once), the level, and the text.
// Past about 1 MiB the file becomes launcher.log.1 (one old file kept) and a new one begins.
//
// Writing never fails the caller: a log that cannot be written (no place, a read-only home, a
// full disk) is simply not written. Nothing secret goes in: callers pass addresses through
// `address` and never log the bridge's secret or a key.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace duskmire::log {

enum class Level { info, warning, error };

// Appends one entry; safe from any thread. Line breaks inside `text` are written as "\n" so that
// every entry stays one line.
void write(Level level, std::string_view text);

inline void info(std::string_view text) { write(Level::info, text); }
inline void warning(std::string_view text) { write(Level::warning, text); }
inline void error(std::string_view text) { write(Level::error, text); }

// The file entries go to. Until use_file is called: the per-user place (empty when the platform
// names none, for instance without a home folder), whose folder is made on the first entry.
std::filesystem::path file();

// Sends every later entry to `path` instead (tests; empty turns the log off).
void use_file(std::filesystem::path path);

// The per-user place, as described above; empty when it cannot be told.
std::filesystem::path default_place();

// An address as it may stand in the log: without the user name and password an address may carry.
std::string address(std::string_view url);

// How large the file may grow before it is rotated.
inline constexpr std::uintmax_t kRotateAt = std::uintmax_t{1} << 20;

}  // namespace duskmire::log
