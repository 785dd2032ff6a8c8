// Fetching client files from the download server into the client folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"

namespace duskmire::update {

namespace native {
class ClientFolder;
}

// The manifest's url with every "/" at its end removed.
std::string download_base(std::string_view url);

// The base, "/", and the key with every backslash turned into "/"; nothing else is escaped.
std::string file_address(std::string_view base, std::string_view key);

enum class FetchResult {
  replaced,      // the whole body arrived, passed its checks and now is the file
  not_writable,  // no temporary file could be made beside the target, or it could not replace it
  failed,        // no reply, an error status, or the body broke off or could not be written
  rejected,      // the whole body arrived but is not the file that was promised (a check failed)
};

// Sees every byte of a downloaded body as it streams to its temporary file, and says once the
// body has ended whether it is the file that was promised. The bytes are never read back: a
// check computes what it needs on the way. Every check of a file must pass before the file
// replaces the old one.
class BodyCheck {
 public:
  virtual ~BodyCheck() = default;
  virtual void take(std::span<const unsigned char> piece) = 0;
  [[nodiscard]] virtual bool passes() const = 0;
};

// Passes when the body's CRC text is exactly `expected_crc`, the manifest's text for the file.
std::unique_ptr<BodyCheck> crc_check(std::string expected_crc);

struct FileRequest {
  std::string address;
  // Relative to the client folder (client_file_relative). None when the file has no place there:
  // it then fails without a request.
  std::optional<std::filesystem::path> target;
  std::vector<std::unique_ptr<BodyCheck>> checks;
  // The signed size, with a key: the body may be exactly this long. A longer one is cut as soon as
  // it passes the size, a shorter one fails as well; neither leaves anything behind.
  std::optional<std::uint64_t> size;
};

// Fetches every file into its target in `folder`, with up to `streams` of them in flight at once over one
// batch of the client's (one HTTP/2 connection where the server speaks it). Each goes into a
// temporary file beside its target (created 0666, its folder made first) and is renamed over the
// target only once the whole body has arrived and passed its checks, so a transfer that breaks, a
// body that is not the promised file, or a launcher that closes never leaves anything but the old
// file in place. A target that is replaced keeps its permission bits. A reply with an error status
// (4xx or 5xx) is a failed request: its body is an error page, not the file.
//
// Whatever the order in which the transfers end, the callbacks run on the calling thread in the
// order of `files`: `reached(i)` once every file before i has finished (so while i may still be
// in flight), then `finished(i, result)` once i has. At most `streams` temporary files are open.
// A target whose way meets a link that another user made is not_writable, with nothing written
// and nothing requested (see native::ClientFolder).
void fetch_files(net::HttpClient& http, const native::ClientFolder& folder, std::span<FileRequest> files,
                 unsigned streams,
                 const std::function<void(std::size_t index)>& reached,
                 const std::function<void(std::size_t index, FetchResult result)>& finished);

// Removes, anywhere below `folder`, the temporary files that downloads of launchers that have
// ended (killed, or crashed) left behind. Those of downloads still running, in this process or
// in another launcher, are left alone. Folders the user linked are searched; foreign links are not.
void remove_abandoned_temporaries(const native::ClientFolder& folder);

}  // namespace duskmire::update
