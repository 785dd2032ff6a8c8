// The addresses a manifest names and the manifest tool takes: the download base, chunk indexes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace duskmire::update {

// Whether `text` is an absolute http or https address (the scheme in any letter case) with a host,
// and holds no blank and no control character: an address the launcher can fetch as it stands.
bool is_http_address(std::string_view text);

// Whether `text` may name a chunk index: an absolute http(s) address, or a relative reference
// (no scheme of its own; a path such as "indexes/big.pak.index", "/x", "//host/x"), not empty, with
// no blank and no control character.
bool is_index_reference(std::string_view text);

// The reference resolved against the absolute http(s) address `base` as RFC 3986 (section 5.2)
// resolves it: an absolute http(s) reference as it stands, a relative one taking the base's
// scheme, host, folder and so on. Nothing when the base is not an http(s) address or the
// reference may not name an index.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

}  // namespace duskmire::update
