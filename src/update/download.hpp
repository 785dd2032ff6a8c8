// Fetching client files from the download server into the client folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace duskmire::update {

// The manifest's url with every "/" at its end removed.
std::string download_base(std::string_view url);

// The base, "/", and the key with every backslash turned into "/"; nothing else is escaped.
std::string file_address(std::string_view base, std::string_view key);

enum class FetchResult {
  replaced,      // the whole body arrived and now is the file
  not_writable,  // no temporary file could be made beside the target, or it could not replace it
  failed,        // no reply, an error status, or the body broke off or could not be written
};

// Downloads `address` into a temporary file beside `target` (created 0666) and renames it over
// the target only once the whole body has arrived, so a transfer that breaks, or a launcher that
// closes, never leaves a cut file in place of the old one. A target that is replaced keeps its
// permission bits. A reply with an error status (4xx or 5xx) is a failed request: its body is
// an error page, not the file. On any failure the temporary file is removed and the target is
// left as it was.
FetchResult fetch_file(net::HttpClient& http, const std::string& address,
                       const std::filesystem::path& target);

// Removes, anywhere below `folder`, the temporary files that downloads of launchers that have
// ended (killed, or crashed) left behind. Those of downloads still running, in this process or
// in another launcher, are left alone.
void remove_abandoned_temporaries(const std::filesystem::path& folder);

}  // namespace duskmire::update
