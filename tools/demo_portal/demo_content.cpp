/*
 * Supplies fixed content for a demo portal: two JSON replies built as strings, and a small client
 * folder written to disk. The replies touch no files, while the folder builder passes text and
 * generated bytes through one write helper and reports the first failure as an error code. Nothing
 * here depends on the clock or a random source.
 */
#include "demo_content.hpp"

#include <cstdint>
#include <fstream>
#include <string_view>

namespace duskmire::demo {
namespace fs = std::filesystem;

std::string news_reply() {
  // In this raw string \n stays a backslash and an n, which JSON needs as its escape. Entries
  // deliberately differ: one CreatedAt has no time, and line breaks come as \n or <br>.
  return R"({
  "NewsShort": [
    {
      "CreatedAt": "2026-12-14T18:30:00Z",
      "Description": "<b>Winter Festival</b> begins! The frozen halls of Duskmire open their gates for two weeks.\nClaim the <i>Presente de Inverno</i> with the gift button in the header, one per character."
    },
    {
      "CreatedAt": "2026-12-10T09:00:00Z",
      "Description": "Client update <b>13.40</b>: new sprites for the mire dragons, faster map loading and a fix for the archers' aim in the stone arches.<br>Press UPDATE to fetch the new files."
    },
    {
      "CreatedAt": "2026-12-02",
      "Description": "Server maintenance on Thursday from 06:00 to 08:00. Characters stay where they logged out.<br><br>Questions? Ask on <a href=\"https://discord.com/\" target=\"_blank\">our Discord</a>."
    },
    {
      "CreatedAt": "2026-11-21T20:15:00Z",
      "Description": "The <b>Golden Dragon</b> was slain for the first time by the guild <i>Ember Oath</i>. Congratulations to all seven knights, wizards and monks!"
    }
  ]
})";
}

std::string status_reply() {
  // The id is spliced in unescaped, so it must hold no quotes or backslashes.
  return std::string(R"({
  "ServerInfo": {"Name": "Duskmire", "Version": "13.40"},
  "Players": {"Online": 137},
  "GiftEvent": {
    "Enabled": true,
    "Name": "Presente de Inverno",
    "Description": "Um presente por personagem durante o Festival de Inverno.",
    "ID": ")") + gift_event_id + R"("
  }
})";
}

namespace {

// Deterministic filler, so that the demo manifest is the same on every machine.
std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (auto& byte : bytes) {
    // Unsigned arithmetic wraps modulo 2^32; seed 1 gives state 1015568748, whose top byte is 60.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

std::error_code write_file(const fs::path& path, std::string_view bytes) {
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return error;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes buffered data, so late write errors, like a failed open, show in the stream
  // state tested next.
  out.close();
  return out ? std::error_code{} : std::make_error_code(std::errc::io_error);
}

}  // namespace

std::error_code make_demo_client(const fs::path& folder) {
  const std::string client_script =
      "#!/bin/sh\n"
      "# Stand-in for the game client: notes how it was started, then ends.\n"
      "printf 'started with: %s\\nworking folder: %s\\n' \"$*\" \"$(pwd)\" >> demo-client.log\n";
  const std::pair<const char*, std::string> files[] = {
      {"otclient_dx_x64.exe", client_script},
      {"data/things/duskmire.dat", pattern_bytes(96 * 1024, 1)},
      {"data/sprites/duskmire.spr", pattern_bytes(2 * 1024 * 1024, 2)},
      {"modules/game_interface/interface.otui", "GameInterface < UIWidget\n  id: gameRoot\n"},
      {"init.lua", "-- demo client start-up\nprint('Duskmire demo client')\n"},
  };
  for (const auto& [name, bytes] : files) {
    // Stops at the first error and leaves earlier files in place; a rerun overwrites them.
    if (const auto error = write_file(folder / name, bytes)) return error;
  }
  return {};
}

}  // namespace duskmire::demo
