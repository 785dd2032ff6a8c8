#include "support/links.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace duskmire::test_support {

std::string foreign_links_unavailable() {
  if (::geteuid() != 0) {
    return "a link owned by another user is made with lchown, which needs root: run the tests as root (CI does) "
           "to check that such links are not followed";
  }
  return {};
}

std::string make_link(const std::filesystem::path& target, const std::filesystem::path& link, LinkOwner owner) {
  if (owner == LinkOwner::other) {
    if (auto reason = foreign_links_unavailable(); !reason.empty()) return reason;
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) return "cannot make " + link.string() + ": " + std::strerror(errno);
  if (owner == LinkOwner::other && ::lchown(link.c_str(), kOtherUser, kOtherUser) != 0) {
    return "cannot give " + link.string() + " to user " + std::to_string(kOtherUser) + ": " + std::strerror(errno);
  }
  return {};
}

}  // namespace duskmire::test_support
