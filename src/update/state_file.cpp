#include "update/state_file.hpp"

#include <array>
#include <vector>

#include "update/client_path.hpp"
#include "update/native_file.hpp"

namespace duskmire::update::state_file {

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit, std::string& problem) {
  problem.clear();
  std::error_code error;
  native::InputFile file = native::InputFile::open(path, error);
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return std::nullopt;
  if (error) {
    problem = "cannot be read: " + error.message();
    return std::nullopt;
  }
  std::string text;
  std::array<unsigned char, 64 * 1024> piece{};
  for (;;) {
    const std::size_t got = file.read(piece, error);
    if (error) {
      problem = "cannot be read: " + error.message();
      return std::nullopt;
    }
    if (got == 0) return text;
    if (got > limit - text.size()) {
      problem = "is larger than " + std::to_string(limit) + " bytes";
      return std::nullopt;
    }
    text.append(reinterpret_cast<const char*>(piece.data()), got);
  }
}

std::error_code write(const std::filesystem::path& path, std::string_view text) {
  if (const auto error = make_folders(path.parent_path()); error && !native::is_folder(path.parent_path())) {
    return error;
  }
  // ".<process>.new" beside it (appended in steps: GCC 12 warns wrongly about a concatenation).
  std::string suffix = ".";
  suffix += std::to_string(native::process_number());
  suffix += ".new";
  std::filesystem::path temporary = path;
  temporary += suffix;
  std::error_code error;
  native::OutputFile probe = native::OutputFile::create_new(temporary, error);
  if (error == std::errc::file_exists) {
    // Left by an earlier process that had this number and ended before renaming it.
    native::remove_file(temporary);
  }
  native::OutputFile file = probe.is_open() ? std::move(probe) : native::OutputFile::create_new(temporary, error);
  if (error) return error;
  const bool written = file.write_all({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
  if (!file.close() || !written) {
    native::remove_file(temporary);
    return std::make_error_code(std::errc::io_error);
  }
  if (const auto replaced = native::replace_file(temporary, path)) {
    native::remove_file(temporary);
    return replaced;
  }
  return {};
}

std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '%') {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> unescaped(std::string_view field) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out += field[i];
      continue;
    }
    if (i + 2 >= field.size()) return std::nullopt;
    const int high = digit(field[i + 1]);
    const int low = digit(field[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

}  // namespace duskmire::update::state_file
