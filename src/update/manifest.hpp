// The update manifest the portal's updater endpoint publishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace duskmire::update {

// A chunk index for one large client file: what lets a download fetch only the bytes that
// changed (docs/signed-updates.md, "delta").
struct DeltaEntry {
  // Where the index lies: an absolute http(s) address, or a reference relative to the manifest's
  // own address (resolve_reference in address.hpp), so that indexes can lie beside the manifest.
  std::string index;
  std::string sha256;      // the index's SHA-256, 64 lowercase hexadecimal digits
  std::uint64_t size = 0;  // the index's length in bytes
  friend bool operator==(const DeltaEntry&, const DeltaEntry&) = default;
};

struct ManifestResponse {
  // Base address of the client files on the download server.
  std::string URL;
  // Path of each client file relative to the client folder ("/" or "\" between folder names),
  // mapped to the CRC text the file must have.
  std::map<std::string, std::string> Files;
  // The "delta" member: for some keys of Files, the chunk index of the file. Empty when the
  // manifest names none, and when its "delta" is not exactly of the documented form: a malformed
  // "delta" never makes a manifest unreadable, it only means that no index is offered.
  std::map<std::string, DeltaEntry> Delta;
};

// How deeply a manifest's values may nest. A real manifest nests three levels (the document, the
// "delta" member, an entry of it); a deeper body is unreadable, so that a body of nothing but "["
// costs nothing per level.
inline constexpr std::size_t kManifestNestingLimit = 64;

struct ManifestReading {
  ManifestResponse manifest;
  // False when the body is no manifest. `manifest` then holds what could be read before or
  // around the fault: nothing after a syntax error, the other fields after a field of the wrong
  // type.
  bool readable = false;
  // Why the body is no manifest, for the log; empty when it is one.
  std::string problem;
};

// Reads only the body's first JSON value; what follows it is ignored. "url" and "files" are
// matched exactly or, failing that, without regard to letter case; "delta" only exactly; other
// members are ignored. A missing or null field is empty, and so is a manifest whose value is null.
ManifestReading read_manifest(std::string_view body);

// The manifest's body as duskmire-manifest writes it: members in name order, two blanks of
// indentation, a line end after it; "delta" only when it holds an entry.
std::string write_manifest(const ManifestResponse& manifest);

// Everything a signed manifest's body holds, read by the same reader, for read_signed_manifest
// (manifest_signature.hpp) to judge. Nothing here is trusted yet.
struct SignedManifestMembers {
  ManifestReading reading;  // exactly what read_manifest gives for the body
  // The members a signed manifest adds: each file's SHA-256 text and size, the release number and
  // the detached signature.
  std::map<std::string, std::string> sha256;
  std::map<std::string, std::uint64_t> size;
  std::optional<std::uint64_t> release;
  std::string signature;
  // The first value's member names as written, in document order, repeats included.
  std::vector<std::string> member_names;
  // Whether the first value is an object whose "files" and "sha256" hold only texts, "size" only
  // whole numbers, "release" a whole number, "signature" a text and "delta" only entries of the
  // documented form (where present), and no key stands twice in any of them.
  bool strict = false;
  // Why "delta", where present, is not of the documented form; empty when it is.
  std::string delta_problem;
};

SignedManifestMembers read_signed_manifest_members(std::string_view body);

}  // namespace duskmire::update
