// ClientFolder on POSIX: every name resolved with openat from the descriptor of the folder before
// it, links opened as themselves (O_PATH | O_NOFOLLOW) so that the owner checked and the target
// read are those of one and the same link. Where the kernel has openat2, a path that meets no link
// at all is resolved in one call (RESOLVE_NO_SYMLINKS), and only a path that does meet one is
// walked name by name.
#include <dirent.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define DUSKMIRE_HAS_OPENAT2 1
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "log/launcher_log.hpp"
#include "update/native_file.hpp"

namespace duskmire::update::native {

namespace {

// As many links as the kernel follows for one path before it answers ELOOP.
constexpr int kMaxLinks = 40;

std::error_code errno_code(int code) { return {code, std::system_category()}; }
std::error_code last_error() { return errno_code(errno); }

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

Descriptor duplicate(int fd) { return Descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// A name not looked at yet, in the folder whose descriptor is `folder`.
struct Place {
  Descriptor folder;
  std::string name;
};

std::deque<std::string> names_of(const std::filesystem::path& relative) {
  std::deque<std::string> names;
  for (const auto& name : relative) names.push_back(name.native());
  return names;
}

// The names of a link's target; an empty one for a target that ends in "/" or is "/".
std::deque<std::string> names_of(const std::string& target) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('/', start), target.size());
    names.push_back(target.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string read_link(int link, std::error_code& error) {
  std::string target(256, '\0');
  for (;;) {
    // An O_PATH descriptor of the link itself and an empty name: the target of that very link.
    const ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0) {
      error = last_error();
      return {};
    }
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      error.clear();
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

struct ClientFolder::State {
  std::filesystem::path path;
  Descriptor root;       // O_PATH, of the folder itself (where a link of the user's led)
  std::error_code error;  // why it could not be opened; every operation fails with it
};

namespace {

// One operation's way from a folder to the name it works on. Counts the links it follows and
// remembers how it got where it is, for the log.
class Resolver {
 public:
  Resolver(const std::filesystem::path& folder, std::string asked, log::Level level = log::Level::error)
      : folder_(folder), asked_(std::move(asked)), level_(level) {}

  // Every name but the last, from `start` on; the last is left in `place`, not looked at. A name
  // that is missing is made a folder with `mode` when `make_missing`.
  std::error_code walk(int start, std::deque<std::string> names, Place& place, bool make_missing = false,
                       unsigned mode = 0755) {
    Descriptor current = duplicate(start);
    if (!current.valid()) return last_error();
    while (!names.empty()) {
      std::string name = std::move(names.front());
      names.pop_front();
      if (names.empty()) {
        place = {std::move(current), name.empty() ? std::string(".") : std::move(name)};
        return {};
      }
      if (name.empty() || name == ".") continue;
      trail_ += trail_.empty() || trail_.back() == '/' ? name : "/" + name;
      if (name == "..") {  // from a link's target: the folder's own parent, never a link
        current = Descriptor(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid()) return last_error();
        continue;
      }
      Descriptor next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!next.valid() && errno == ENOENT && make_missing) {
        if (::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
          return last_error();
        }
        // Opened as it now is: whoever made it, and whatever it has become meanwhile, is looked at below.
        next = Descriptor(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      }
      if (!next.valid()) return last_error();
      struct stat status {};
      if (::fstat(next.get(), &status) != 0) return last_error();
      if (S_ISLNK(status.st_mode)) {
        std::string target;
        if (const auto error = read_checked_link(next.get(), status, target)) return error;
        std::deque<std::string> target_names = names_of(target);
        names.insert(names.begin(), target_names.begin(), target_names.end());
        if (target.starts_with('/')) {
          current = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!current.valid()) return last_error();
          trail_ = "/";
        } else {
          trail_ = trail_.substr(0, trail_.rfind('/') + 1);
        }
        continue;
      }
      if (!S_ISDIR(status.st_mode)) return errno_code(ENOTDIR);
      current = std::move(next);
    }
    place = {std::move(current), "."};
    return {};
  }

  // `place` names a link (the caller met ELOOP opening it without following): checks it and goes
  // on to its target, which `place` then names.
  std::error_code through_link(Place& place) {
    trail_ += trail_.empty() || trail_.back() == '/' ? place.name : "/" + place.name;
    const Descriptor link(::openat(place.folder.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid()) return last_error();
    struct stat status {};
    if (::fstat(link.get(), &status) != 0) return last_error();
    if (!S_ISLNK(status.st_mode)) {
      // It changed between the two opens: try the name again, within the links' count.
      return ++links_ > kMaxLinks ? errno_code(ELOOP) : std::error_code();
    }
    std::string target;
    if (const auto error = read_checked_link(link.get(), status, target)) return error;
    trail_ = target.starts_with('/') ? "/" : trail_.substr(0, trail_.rfind('/') + 1);
    Descriptor start = target.starts_with('/') ? Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC))
                                               : std::move(place.folder);
    if (!start.valid()) return last_error();
    return walk(start.get(), names_of(target), place);
  }

 private:
  // The target of a link that may be followed: the user's own, within the links' count.
  std::error_code read_checked_link(int link, const struct stat& status, std::string& target) {
    if (status.st_uid != ::geteuid()) {
      log::write(level_, "client folder " + folder_.string() + ": refused " + asked_ + ": " + trail_ +
                             " is a link that user " + std::to_string(status.st_uid) +
                             " made, not this launcher's user " + std::to_string(::geteuid()));
      return FolderError::foreign_link;
    }
    if (++links_ > kMaxLinks) return errno_code(ELOOP);
    std::error_code error;
    target = read_link(link, error);
    if (!error && target.empty()) error = errno_code(ENOENT);
    return error;
  }

  const std::filesystem::path& folder_;
  std::string asked_;
  log::Level level_;
  std::string trail_;  // the path as walked, as far as the last name looked at
  int links_ = 0;
};

#ifdef DUSKMIRE_HAS_OPENAT2
std::atomic<bool> openat2_missing{false};

// `relative` opened below `root` in one call when no link lies on its way; -1 with errno ELOOP
// when one does (or the kernel has no openat2), so that the caller walks it name by name.
int open_without_links(int root, const char* relative, int flags) {
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // No openat2 (before Linux 5.6, or refused by a seccomp filter); EAGAIN and EXDEV are
    // RESOLVE_BENEATH's own answers, which the walk settles.
    if (errno == ENOSYS || errno == EPERM) openat2_missing.store(true, std::memory_order_relaxed);
    if (errno != ENOSYS && errno != EPERM && errno != EAGAIN && errno != EXDEV) return -1;
  }
  errno = ELOOP;
  return -1;
}
#else
int open_without_links(int, const char*, int) {
  errno = ELOOP;
  return -1;
}
#endif

// Paths longer than the system takes from a program (the game opens its files by their path
// relative to the client folder) are refused, although names opened one by one would reach them.
const ClientFolder::State* usable(const std::unique_ptr<ClientFolder::State>& state, std::error_code& error,
                                  const std::filesystem::path& relative = {}) {
  if (relative.native().size() >= PATH_MAX) {
    error = errno_code(ENAMETOOLONG);
    return nullptr;
  }
  if (!state) {
    error = errno_code(EBADF);
    return nullptr;
  }
  if (state->error) {
    error = state->error;
    return nullptr;
  }
  error.clear();
  return state.get();
}

std::string text_of(const std::filesystem::path& relative) { return relative.generic_string(); }

// The folder that holds the last name of `relative`, and that name.
std::error_code place_of(const ClientFolder::State& folder, const std::filesystem::path& relative, Resolver& resolver,
                         Place& place) {
  const std::filesystem::path parent = relative.parent_path();
  if (parent.empty()) {
    place = {duplicate(folder.root.get()), relative.filename().native()};
    return place.folder.valid() ? std::error_code() : last_error();
  }
  const int fd = open_without_links(folder.root.get(), parent.c_str(), O_PATH | O_DIRECTORY);
  if (fd >= 0) {
    place = {Descriptor(fd), relative.filename().native()};
    return {};
  }
  if (errno != ELOOP) return last_error();
  return resolver.walk(folder.root.get(), names_of(relative), place);
}

}  // namespace

ClientFolder::ClientFolder() : state_(std::make_unique<State>()) { state_->error = errno_code(EBADF); }
ClientFolder::ClientFolder(ClientFolder&&) noexcept = default;
ClientFolder& ClientFolder::operator=(ClientFolder&&) noexcept = default;
ClientFolder::~ClientFolder() = default;

ClientFolder ClientFolder::open(const std::filesystem::path& path, std::error_code& error) {
  ClientFolder folder;
  State& state = *folder.state_;
  state.path = path;
  state.error.clear();
  std::filesystem::path named = path;
  if (named.has_filename() == false && named.has_parent_path()) named = named.parent_path();  // "folder/"
  const std::string last = named.filename().native();
  if (last.empty() || last == "." || last == "..") {
    // Names that are no link: the folder is opened as it is.
    state.root = Descriptor(::open(named.empty() ? "." : named.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!state.root.valid()) state.error = last_error();
  } else {
    // The folder's own name is resolved as any other: a link there is the user's or is refused.
    const std::filesystem::path parent = named.parent_path();
    const Descriptor start(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    Resolver resolver(path, "the folder itself");
    Place place;
    state.error = start.valid() ? resolver.walk(start.get(), {last, "."}, place) : last_error();
    if (!state.error) state.root = std::move(place.folder);
  }
  error = state.error;
  return folder;
}

const std::filesystem::path& ClientFolder::path() const {
  static const std::filesystem::path none;
  return state_ ? state_->path : none;
}

InputFile ClientFolder::open_file(const std::filesystem::path& relative, std::error_code& error) const {
  InputFile file;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return file;
  constexpr int kFlags = O_RDONLY | O_NOCTTY;
  int fd = open_without_links(folder->root.get(), relative.c_str(), kFlags);
  if (fd < 0 && errno == ELOOP) {
    Resolver resolver(folder->path, text_of(relative));
    Place place;
    error = place_of(*folder, relative, resolver, place);
    while (!error) {
      fd = ::openat(place.folder.get(), place.name.c_str(), kFlags | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 || errno != ELOOP) break;
      error = resolver.through_link(place);  // the last name is a link
    }
    if (error) return file;
  }
  if (fd < 0) {
    error = last_error();
    return file;
  }
  file.handle_ = fd;
  return file;
}

OutputFile ClientFolder::create_new(const std::filesystem::path& relative, std::error_code& error) const {
  OutputFile file;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return file;
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = place_of(*folder, relative, resolver, place))) return file;
  // O_EXCL follows no link at the last name: one there is a name that is taken.
  const int fd = ::openat(place.folder.get(), place.name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    error = last_error();
    return file;
  }
  file.handle_ = fd;
  return file;
}

std::error_code ClientFolder::make_folders(const std::filesystem::path& relative, unsigned mode) const {
  std::error_code error;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return error;
  const int fd = open_without_links(folder->root.get(), relative.c_str(), O_PATH | O_DIRECTORY);
  if (fd >= 0) {
    ::close(fd);  // there already
    return {};
  }
  if (errno != ELOOP && errno != ENOENT) return last_error();
  Resolver resolver(folder->path, text_of(relative));
  std::deque<std::string> names = names_of(relative);
  names.emplace_back(".");
  Place place;
  return resolver.walk(folder->root.get(), std::move(names), place, true, mode);
}

std::error_code ClientFolder::replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          std::chrono::milliseconds /*patience*/) const {
  std::error_code error;
  const State* folder = usable(state_, error, from.native().size() > to.native().size() ? from : to);
  if (folder == nullptr) return error;
  Resolver from_resolver(folder->path, text_of(from));
  Resolver to_resolver(folder->path, text_of(to));
  Place source;
  Place target;
  if ((error = place_of(*folder, from, from_resolver, source))) return error;
  if ((error = place_of(*folder, to, to_resolver, target))) return error;
  struct stat old_status {};
  if (::fstatat(target.folder.get(), target.name.c_str(), &old_status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old_status.st_mode) && old_status.st_uid != ::geteuid()) {
      log::error("client folder " + folder->path.string() + ": refused " + text_of(to) + ": it is a link that user " +
                 std::to_string(old_status.st_uid) + " made, not this launcher's user " +
                 std::to_string(::geteuid()));
      return FolderError::foreign_link;
    }
    if (S_ISREG(old_status.st_mode)) {
      // The old file's bits, set on the new file through a descriptor of it: a name that has
      // become a link meanwhile is not opened, so nothing elsewhere changes its bits.
      const Descriptor fresh(
          ::openat(source.folder.get(), source.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
      if (fresh.valid()) ::fchmod(fresh.get(), old_status.st_mode & 07777);  // a failure leaves its own bits
    }
  }
  if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0) {
    return last_error();
  }
  return {};
}

TemporaryClaim ClientFolder::claim(const std::filesystem::path& relative, bool create, std::error_code& error) const {
  TemporaryClaim claim;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return claim;
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = place_of(*folder, relative, resolver, place))) return claim;
  // The lock is the open file's, and a name may be renamed or removed by its holder between the
  // open and the lock: a claim counts only when the name still leads to the file locked.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Descriptor file(::openat(place.folder.get(), place.name.c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0), 0666));
    if (!file.valid()) {
      error = last_error();
      return claim;
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) {
      error = last_error();
      return claim;
    }
    if (!S_ISREG(opened.st_mode)) {
      error = errno_code(S_ISDIR(opened.st_mode) ? EISDIR : EINVAL);
      return claim;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      error = errno == EWOULDBLOCK ? errno_code(EBUSY) : last_error();
      return claim;
    }
    struct stat named {};
    if (::fstatat(place.folder.get(), place.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
      claim.file_.handle_ = file.release();
      claim.identity_ = {static_cast<std::uint64_t>(opened.st_dev), static_cast<std::uint64_t>(opened.st_ino)};
      error.clear();
      return claim;
    }
    if (!create) {
      error = errno_code(ENOENT);
      return claim;
    }
  }
  error = errno_code(EBUSY);
  return claim;
}

delta::AssemblyFile ClientFolder::open_claimed(const std::filesystem::path& relative, const TemporaryClaim& claim,
                                               std::error_code& error) const {
  delta::AssemblyFile file;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return file;
  if (!claim.held()) {
    error = errno_code(EBADF);
    return file;
  }
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = place_of(*folder, relative, resolver, place))) return file;
  Descriptor opened(::openat(place.folder.get(), place.name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!opened.valid()) {
    error = last_error();
    return file;
  }
  struct stat status {};
  if (::fstat(opened.get(), &status) != 0) {
    error = last_error();
    return file;
  }
  if (FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)} !=
      claim.identity()) {
    error = errno_code(ESTALE);
    return file;
  }
  file.handle_ = opened.release();
  error.clear();
  return file;
}

std::error_code ClientFolder::remove_file(const std::filesystem::path& relative) const {
  std::error_code error;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return error;
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = place_of(*folder, relative, resolver, place))) return error;
  if (::unlinkat(place.folder.get(), place.name.c_str(), 0) != 0) return last_error();
  return {};
}

std::error_code ClientFolder::walk_files(bool pass_over_unreadable, const Visitor& visit) const {
  std::error_code error;
  const State* folder = usable(state_, error);
  if (folder == nullptr) return error;
  struct Pending {
    Descriptor folder;
    std::filesystem::path relative;
  };
  // Each folder once, by device and inode: a link to a folder above ends there.
  std::set<std::pair<dev_t, ino_t>> entered;
  const auto enter = [&entered](int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && entered.emplace(status.st_dev, status.st_ino).second;
  };
  std::vector<Pending> pending;
  pending.push_back({duplicate(folder->root.get()), {}});
  if (!pending.back().folder.valid()) return last_error();
  enter(pending.back().folder.get());
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    const int listing = ::openat(current.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const entries = listing < 0 ? nullptr : ::fdopendir(listing);
    if (entries == nullptr) {
      const std::error_code open_error = last_error();
      if (listing >= 0) ::close(listing);
      if (pass_over_unreadable) continue;
      return open_error;
    }
    const int fd = ::dirfd(entries);
    for (;;) {
      errno = 0;
      const dirent* const entry = ::readdir(entries);
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        struct stat status {};
        if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : 0;
      }
      const std::filesystem::path relative = current.relative / name;
      if (type == DT_REG) {
        visit(relative, name);
      } else if (type == DT_DIR) {
        Descriptor child(::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.valid() && enter(child.get())) pending.push_back({std::move(child), relative});
      } else if (type == DT_LNK) {
        // Entered only when it is the user's and leads to a folder; a foreign one is logged.
        Resolver resolver(folder->path, "a walk into " + text_of(relative), log::Level::warning);
        Place place;
        if (!resolver.walk(fd, {name, "."}, place) && enter(place.folder.get())) {
          pending.push_back({std::move(place.folder), relative});
        }
      }
    }
    const int read_error = errno;
    ::closedir(entries);
    if (read_error != 0 && !pass_over_unreadable) return errno_code(read_error);
  }
  return {};
}

}  // namespace duskmire::update::native
