// The update manifest the portal's updater endpoint publishes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// Everything a signed manifest's body holds, read by the same reader, for read_signed_manifest
// (manifest_signature.hpp) to judge. Nothing here is trusted yet.
struct SignedManifestMembers {
  ManifestReading reading;  // exactly what read_manifest gives for the body
  // The members a signed manifest adds: each file's SHA-256 and the detached signature.
  std::map<std::string, std::string> sha256;
  std::string signature;
  // The first value's member names as written, in document order, repeats included.
  std::vector<std::string> member_names;
  // Whether the first value is an object whose "files" holds only texts, "sha256" only an object
  // of texts and "signature" a text (where present), and no key stands twice in "files" or "sha256".
  bool strict = false;
};

SignedManifestMembers read_signed_manifest_members(std::string_view body);

}  // namespace duskmire::update
