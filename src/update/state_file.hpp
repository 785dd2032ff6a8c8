// The launcher's own small text files in the user's state folder (state/state_folder.hpp): read
// whole under a size bound, written whole into a temporary file that then replaces the old one,
// so that a reader (another launcher among them) sees the old file or the new one, never a part.
// What is remembered there only saves work or tightens a check: a file that cannot be read or
// written is passed over (with a warning in the log), never a reason to stop.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace duskmire::update::state_file {

// The file's bytes. Nothing when it does not exist; nothing with `problem` set (in words, for the
// log) when it cannot be read or holds more than `limit` bytes.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit, std::string& problem);

// Makes the file's folder if it is missing and puts `text` in the file's place in one step.
std::error_code write(const std::filesystem::path& path, std::string_view text);

// A text as one field of a line: "%" and every byte up to the blank, and 0x7F, as "%XX".
std::string escaped(std::string_view text);
// The text back; nothing when `field` holds a "%" not followed by two hexadecimal digits.
std::optional<std::string> unescaped(std::string_view field);

}  // namespace duskmire::update::state_file
