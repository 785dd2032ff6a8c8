// URL query encoding in the form portals expect from form submissions: unreserved bytes kept,
// blank as "+", everything else as %XX.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace duskmire::net {

using QueryParameters = std::vector<std::pair<std::string, std::string>>;

// Escapes one key or value byte by byte.
std::string escape_query_component(std::string_view text);

// "key=value" pairs joined by "&", in ascending byte order of the keys, so the same parameters
// always give the same address.
std::string encode_query(QueryParameters parameters);

}  // namespace duskmire::net
