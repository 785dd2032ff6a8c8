// The update manifest the portal's updater endpoint publishes.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace duskmire::update {

struct ManifestResponse {
  // Base address of the client files on the download server.
  std::string URL;
  // Path of each client file relative to the client folder ("/" or "\" between folder names),
  // mapped to the CRC text the file must have.
  std::map<std::string, std::string> Files;
};

struct ManifestReading {
  ManifestResponse manifest;
  // False when the body is no manifest. `manifest` then holds what could be read before or
  // around the fault: nothing after a syntax error, the other fields after a field of the wrong
  // type.
  bool readable = false;
};

// Reads only the body's first JSON value; what follows it is ignored. "url" and "files" are
// matched exactly or, failing that, without regard to letter case; other members are ignored.
// A missing or null field is empty, and so is a manifest whose value is null.
ManifestReading read_manifest(std::string_view body);

}  // namespace duskmire::update
