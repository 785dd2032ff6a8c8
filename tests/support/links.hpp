// Symbolic links as the player, or another user of the same machine, would make them: for the
// tests of the client folder's rule that only the player's own links are followed.
#pragma once

#include <filesystem>
#include <string>

namespace duskmire::test_support {

// A user that is not the one running the tests: "nobody" on Debian.
inline constexpr unsigned kOtherUser = 65534;

enum class LinkOwner { self, other };

// A symbolic link at `link` that leads to `target`, owned by `owner`. Giving a link to another
// user needs root (lchown); the answer is why the link could not be made, empty when it was.
std::string make_link(const std::filesystem::path& target, const std::filesystem::path& link, LinkOwner owner);

// Why links of another user cannot be made here, empty when they can: for GTEST_SKIP.
std::string foreign_links_unavailable();

}  // namespace duskmire::test_support
