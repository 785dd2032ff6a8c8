// ClientFolder on Windows: every name opened with NtCreateFile relative to the handle of the
// folder before it, first as itself (FILE_OPEN_REPARSE_POINT), so that a reparse point that
// stands for another name (a symbolic link, a junction, a mount point) is seen, and its owner
// read from its own handle, before anything goes through it. Files are created, renamed and
// removed relative to their folder's handle too.
//
// Wine shows a symbolic link made on the Unix side only in folder listings, as a reparse point with
// no tag, and opens through it even when asked not to: such a name counts as a link too, and its
// owner is the one Wine gives for what it leads to.
#include <windows.h>
#include <winternl.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/launcher_log.hpp"
#include "update/native_file.hpp"
#include "update/native_file_windows.hpp"
#include "update/windows_path.hpp"
#include "windows/windows_text.hpp"

extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE folder, HANDLE event, PVOID apc, PVOID context,
                                               PIO_STATUS_BLOCK io, PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS kind, BOOLEAN single, PUNICODE_STRING name,
                                               BOOLEAN restart);

namespace duskmire::update::native {

namespace {

constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr int kMaxLinks = 63;  // as many reparse points as Windows follows for one name

std::error_code status_error(NTSTATUS status) {
  if (status == kFileIsADirectory) return std::make_error_code(std::errc::is_a_directory);
  if (status == kNotADirectory) return std::make_error_code(std::errc::not_a_directory);
  return windows_error(::RtlNtStatusToDosError(status));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  HANDLE release() { return std::exchange(handle_, nullptr); }

 private:
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
    handle_ = nullptr;
  }
  HANDLE handle_ = nullptr;
};

// `name` (one name, or "" for `folder` itself) opened relative to `folder`'s handle.
NTSTATUS open_relative(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                       ULONG options, Handle& opened) {
  UNICODE_STRING text;
  text.Buffer = const_cast<wchar_t*>(name.c_str());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  const NTSTATUS status = ::NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr,
                                         FILE_ATTRIBUTE_NORMAL, share, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  opened = Handle(NT_SUCCESS(status) ? handle : nullptr);
  return status;
}

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a folder's handle is used for: opening names relative to it, listing it, its owner.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;

// Wine opens through a Unix link even when asked to open it as itself, so that its handle shows
// a plain folder; only its folder's listing shows it as a reparse point (with no tag). On Windows
// the handle of a reparse point opened as itself always shows it, and nothing else is asked.
bool under_wine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

// The attributes of `name` in the listing of `folder`; 0 when it cannot be listed. The listing is
// read through a handle of its own: a name to look for stays with a handle once it was asked.
DWORD listed_attributes(HANDLE folder, const std::wstring& name) {
  UNICODE_STRING itself{};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &itself, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE listing = nullptr;
  if (!NT_SUCCESS(::NtCreateFile(&listing, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll,
                                 FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0))) {
    return 0;
  }
  const Handle closing(listing);
  UNICODE_STRING pattern;
  pattern.Buffer = const_cast<wchar_t*>(name.c_str());
  pattern.Length = pattern.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  alignas(8) unsigned char buffer[sizeof(FILE_DIRECTORY_INFORMATION) + 512 * sizeof(wchar_t)];
  const NTSTATUS status = ::NtQueryDirectoryFile(listing, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                                 FileDirectoryInformation, TRUE, &pattern, TRUE);
  if (!NT_SUCCESS(status)) return 0;
  return reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(buffer)->FileAttributes;
}

struct Tag {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

Tag tag_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO information{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information, sizeof information)) return {};
  return {information.FileAttributes, information.ReparseTag};
}

// A reparse point that stands for another name. Others (cloud placeholders, deduplicated files)
// are the files they seem to be.
bool is_link(const Tag& tag) {
  return (tag.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.reparse_tag);
}

// The process token's user, which made every link the launcher may follow.
const std::vector<unsigned char>& own_sid() {
  static const std::vector<unsigned char> sid = [] {
    std::vector<unsigned char> copy;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return copy;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
      const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
      copy.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
    return copy;
  }();
  return sid;
}

std::string sid_text(PSID sid) {
  LPSTR text = nullptr;
  if (sid == nullptr || !::ConvertSidToStringSidA(sid, &text)) return "an unknown user";
  std::string copy = text;
  ::LocalFree(text);
  return copy;
}

// Whether the object `handle` opens is owned by the token's user; its owner's SID as text.
bool owned_by_user(HANDLE handle, std::string& owner) {
  PSID sid = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr, nullptr,
                                       nullptr, &descriptor);
  const std::vector<unsigned char>& user = own_sid();
  const bool own = code == ERROR_SUCCESS && !user.empty() &&
                   ::EqualSid(sid, const_cast<unsigned char*>(user.data()));
  owner = code == ERROR_SUCCESS ? sid_text(sid) : "an owner that cannot be read (error " + std::to_string(code) + ")";
  if (descriptor != nullptr) ::LocalFree(descriptor);
  return own;
}

std::string text_of(const std::filesystem::path& relative) {
  const std::u8string text = relative.generic_u8string();
  return {text.begin(), text.end()};
}

std::deque<std::wstring> names_of(const std::filesystem::path& relative) {
  std::deque<std::wstring> names;
  for (const auto& name : relative) names.push_back(name.native());
  return names;
}

}  // namespace

struct ClientFolder::State {
  std::filesystem::path path;
  std::size_t full_name_length = 0;  // of its "\\?\" name
  Handle root;  // of the folder itself (where a link of the user's led)
  std::error_code error;
};

namespace {

// A name not looked at yet, in the folder whose handle is `folder`.
struct Place {
  Handle folder;
  std::wstring name;
};

Handle duplicate(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return Handle(copy);
}

class Resolver {
 public:
  Resolver(const std::filesystem::path& folder, std::string asked, log::Level level = log::Level::error)
      : folder_(folder), asked_(std::move(asked)), level_(level) {}

  // Every name but the last, from `start` on; the last is left in `place`. Missing names are made
  // folders when `make_missing`.
  std::error_code walk(HANDLE start, std::deque<std::wstring> names, Place& place, bool make_missing = false) {
    Handle current = duplicate(start);
    if (!current.valid()) return windows_error(::GetLastError());
    while (!names.empty()) {
      std::wstring name = std::move(names.front());
      names.pop_front();
      if (names.empty()) {
        place = {std::move(current), std::move(name)};
        return {};
      }
      if (name.empty() || name == L".") continue;
      Handle next;
      if (const auto error = step(current.get(), name, next, make_missing)) return error;
      current = std::move(next);
    }
    place = {std::move(current), L""};
    return {};
  }

  // The folder `name` in `folder`, through a link of the user's; a foreign link is refused.
  std::error_code step(HANDLE folder, const std::wstring& name, Handle& next, bool make_missing = false) {
    note(name);
    Handle probe;
    NTSTATUS status = open_relative(folder, name, kFolderAccess, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, probe);
    if (status == static_cast<NTSTATUS>(0xC0000034) && make_missing) {  // STATUS_OBJECT_NAME_NOT_FOUND
      // A folder made here is this call's own: its handle is the folder, whatever the name becomes.
      status = open_relative(folder, name, kFolderAccess, kShareAll, FILE_CREATE, FILE_DIRECTORY_FILE, probe);
      if (NT_SUCCESS(status)) {
        next = std::move(probe);
        return {};
      }
      if (status == static_cast<NTSTATUS>(0xC0000035)) {  // STATUS_OBJECT_NAME_COLLISION: made meanwhile
        status = open_relative(folder, name, kFolderAccess, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, probe);
      }
    }
    if (!NT_SUCCESS(status)) return status_error(status);
    const Tag tag = tag_of(probe.get());
    const bool followed_already = (tag.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && under_wine() &&
                                  (listed_attributes(folder, name) & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (is_link(tag) || followed_already) {
      if (const auto error = check_owner(probe.get())) return error;
      if (followed_already) {
        // Wine: the handle is what the link leads to.
        next = std::move(probe);
      } else {
        // Held without delete or write sharing while the system goes through it, so that the link
        // checked is the link followed.
        Handle pin;
        status = open_relative(folder, name, FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ,
                               FILE_OPEN, FILE_OPEN_REPARSE_POINT, pin);
        if (!NT_SUCCESS(status)) return status_error(status);
        if (!same_file(pin.get(), probe.get()) || !is_link(tag_of(pin.get()))) {
          return std::make_error_code(std::errc::resource_unavailable_try_again);
        }
        if (++links_ > kMaxLinks) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        status = open_relative(folder, name, kFolderAccess, kShareAll, FILE_OPEN, 0, next);
        if (!NT_SUCCESS(status)) return status_error(status);
      }
      if ((tag_of(next.get()).attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::make_error_code(std::errc::not_a_directory);
      }
      return {};
    }
    if ((tag.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
    if ((tag.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      // Another kind of reparse point (a cloud folder's placeholder): its filter must see the
      // open to fill it.
      status = open_relative(folder, name, kFolderAccess, kShareAll, FILE_OPEN, 0, next);
      return NT_SUCCESS(status) ? std::error_code() : status_error(status);
    }
    next = std::move(probe);
    return {};
  }

  // FolderError::foreign_link, logged, unless the object `handle` opens is the user's.
  std::error_code check_owner(HANDLE handle) {
    std::string owner;
    if (owned_by_user(handle, owner)) return {};
    log::write(level_, "client folder " + windows::to_utf8(folder_.native()) + ": refused " + asked_ + ": " + trail_ +
                           " is a link that " + owner + " made, not this launcher's user " +
                           sid_text(const_cast<unsigned char*>(own_sid().data())));
    return FolderError::foreign_link;
  }

  void note(const std::wstring& name) {
    if (!trail_.empty()) trail_ += '/';
    trail_ += windows::to_utf8(name);
  }

 private:
  static bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return ::GetFileInformationByHandle(a, &first) && ::GetFileInformationByHandle(b, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
  }

  const std::filesystem::path& folder_;
  std::string asked_;
  log::Level level_;
  std::string trail_;
  int links_ = 0;
};

// Paths longer than the system takes under any name ("\\?\" names end at 32767 units) are
// refused, although names opened one by one would reach them: nothing could open them after.
const ClientFolder::State* usable(const std::unique_ptr<ClientFolder::State>& state, std::error_code& error,
                                  const std::filesystem::path& relative = {}) {
  if (!state) {
    error = windows_error(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (state->error) {
    error = state->error;
    return nullptr;
  }
  if (!relative.empty() && state->full_name_length + 1 + relative.native().size() > 32767) {
    error = windows_error(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  error.clear();
  return state.get();
}

// The last name of `relative` opened as itself; when it is a link, checked and opened again
// through it (`access` and `options` for the file that is wanted).
std::error_code open_last(Resolver& resolver, Place& place, ACCESS_MASK access, ULONG share, ULONG options,
                          Handle& opened) {
  resolver.note(place.name);
  NTSTATUS status =
      open_relative(place.folder.get(), place.name, access, share, FILE_OPEN, options | FILE_OPEN_REPARSE_POINT, opened);
  if (!NT_SUCCESS(status)) return status_error(status);
  const Tag tag = tag_of(opened.get());
  if ((tag.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return {};
  if (!is_link(tag)) {
    // A cloud file's placeholder and the like: opened again so that its filter fills it.
    status = open_relative(place.folder.get(), place.name, access, share, FILE_OPEN, options, opened);
    return NT_SUCCESS(status) ? std::error_code() : status_error(status);
  }
  if (const auto error = resolver.check_owner(opened.get())) {
    opened = Handle();
    return error;
  }
  Handle link = std::move(opened);  // held while the system goes through it
  status = open_relative(place.folder.get(), place.name, access, share, FILE_OPEN, options, opened);
  return NT_SUCCESS(status) ? std::error_code() : status_error(status);
}

// The rename of `source` to `name` in the folder `target`, relative to its handle; 0, or the
// Windows error. Through NtSetInformationFile: SetFileInformationByHandle refuses FileRenameInfo
// on Wine.
DWORD rename_into(HANDLE source, HANDLE target, const std::wstring& name, bool posix_semantics) {
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + (name.size() + 1) * sizeof(wchar_t));
  auto* information = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  information->RootDirectory = target;
  information->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(information->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  // FileRenameInformationEx (Windows 10 1709 and later) and its flags: replace, with POSIX
  // semantics, a read-only target too (1809 and later). The plain class: replace if it exists.
  auto kind = static_cast<FILE_INFORMATION_CLASS>(10);
  if (posix_semantics) {
    information->Flags = 0x1 | 0x2 | 0x40;
    kind = static_cast<FILE_INFORMATION_CLASS>(65);
  } else {
    information->ReplaceIfExists = TRUE;
  }
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      ::NtSetInformationFile(source, &io, information, static_cast<ULONG>(buffer.size()), kind);
  return NT_SUCCESS(status) ? 0 : ::RtlNtStatusToDosError(status);
}

// Clears or sets a file's attributes through its handle; false when that fails.
bool set_attributes(HANDLE file, DWORD attributes) {
  FILE_BASIC_INFO information{};
  information.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
  return ::SetFileInformationByHandle(file, FileBasicInfo, &information, sizeof information) != 0;
}

}  // namespace

ClientFolder::ClientFolder() : state_(std::make_unique<State>()) { state_->error = windows_error(ERROR_INVALID_HANDLE); }
ClientFolder::ClientFolder(ClientFolder&&) noexcept = default;
ClientFolder& ClientFolder::operator=(ClientFolder&&) noexcept = default;
ClientFolder::~ClientFolder() = default;

ClientFolder ClientFolder::open(const std::filesystem::path& path, std::error_code& error) {
  ClientFolder folder;
  State& state = *folder.state_;
  state.path = path;
  state.error.clear();
  std::wstring name = extended_length_name(path);
  while (name.size() > extended_root_length(name) && name.back() == L'\\') name.pop_back();
  state.full_name_length = name.size();
  const std::size_t root = extended_root_length(name);
  const std::size_t separator = name.rfind(L'\\');
  if (root == 0 || name.size() <= root || separator == std::wstring::npos || separator < root - 1) {
    // A drive's or a share's root, or a name the system must read itself: opened as it is.
    const HANDLE opened = ::CreateFileW(name.c_str(), kFolderAccess | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      state.error = windows_error(::GetLastError());
    } else {
      state.root = Handle(opened);
    }
  } else {
    // The folder's own name is opened relative to its parent's handle like any other name: a link
    // there is the user's, or refused.
    const std::wstring parent = separator + 1 == root ? name.substr(0, root) : name.substr(0, separator);
    const HANDLE opened = ::CreateFileW(parent.c_str(), kFolderAccess | SYNCHRONIZE, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
      state.error = windows_error(::GetLastError());
    } else {
      const Handle start(opened);
      Resolver resolver(path, "the folder itself");
      Handle root_handle;
      state.error = resolver.step(start.get(), name.substr(separator + 1), root_handle);
      if (!state.error) state.root = std::move(root_handle);
    }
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
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = resolver.walk(folder->root.get(), names_of(relative), place))) return file;
  // Every sharing mode: a download may rename a new file over this one while it is being hashed,
  // and the game may have it open.
  Handle opened;
  if ((error = open_last(resolver, place, GENERIC_READ, kShareAll, FILE_NON_DIRECTORY_FILE | FILE_SEQUENTIAL_ONLY,
                         opened))) {
    return file;
  }
  file.handle_ = reinterpret_cast<std::intptr_t>(opened.release());
  return file;
}

OutputFile ClientFolder::create_new(const std::filesystem::path& relative, std::error_code& error) const {
  OutputFile file;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return file;
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = resolver.walk(folder->root.get(), names_of(relative), place))) return file;
  // FILE_CREATE goes through no reparse point at the last name: a link there is a name taken.
  Handle created;
  const NTSTATUS status = open_relative(place.folder.get(), place.name, GENERIC_WRITE, FILE_SHARE_READ, FILE_CREATE,
                                        FILE_NON_DIRECTORY_FILE, created);
  if (!NT_SUCCESS(status)) {
    error = status_error(status);
    return file;
  }
  file.handle_ = reinterpret_cast<std::intptr_t>(created.release());
  return file;
}

std::error_code ClientFolder::make_folders(const std::filesystem::path& relative, unsigned /*mode*/) const {
  std::error_code error;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return error;
  if (relative.empty()) return {};
  Resolver resolver(folder->path, text_of(relative));
  std::deque<std::wstring> names = names_of(relative);
  names.emplace_back(L"");
  Place place;
  return resolver.walk(folder->root.get(), std::move(names), place, true);
}

std::error_code ClientFolder::replace_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                          std::chrono::milliseconds patience) const {
  std::error_code error;
  const State* folder = usable(state_, error, from.native().size() > to.native().size() ? from : to);
  if (folder == nullptr) return error;
  Resolver from_resolver(folder->path, text_of(from));
  Resolver to_resolver(folder->path, text_of(to));
  Place source_place;
  Place target_place;
  if ((error = from_resolver.walk(folder->root.get(), names_of(from), source_place))) return error;
  if ((error = to_resolver.walk(folder->root.get(), names_of(to), target_place))) return error;
  Handle source;
  NTSTATUS status = open_relative(source_place.folder.get(), source_place.name, DELETE, kShareAll, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, source);
  if (!NT_SUCCESS(status)) return status_error(status);
  // The old file, as itself: a link there is replaced itself, and only when it is the user's.
  // Closed before the rename, which an open handle of it would refuse without POSIX semantics.
  DWORD old_attributes = 0;
  bool old_exists = false;
  {
    Handle old;
    status = open_relative(target_place.folder.get(), target_place.name, FILE_READ_ATTRIBUTES | READ_CONTROL,
                           kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, old);
    if (NT_SUCCESS(status)) {
      old_exists = true;
      const Tag tag = tag_of(old.get());
      to_resolver.note(target_place.name);
      if (is_link(tag)) {
        if (const auto refused = to_resolver.check_owner(old.get())) return refused;
      }
      old_attributes = tag.attributes;
    }
  }
  const bool read_only = old_exists && (old_attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                         (old_attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  // Without FileRenameInfoEx (older systems, FAT, some servers, Wine) a read-only target must lose
  // the attribute for the rename, and gets it back when the rename fails.
  const auto set_old_attributes = [&](DWORD attributes) {
    Handle old;
    if (NT_SUCCESS(open_relative(target_place.folder.get(), target_place.name, FILE_WRITE_ATTRIBUTES, kShareAll,
                                 FILE_OPEN, FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, old))) {
      set_attributes(old.get(), attributes);
    }
  };
  // A target that another program holds for a moment is tried again for `patience`; one held open
  // without FILE_SHARE_DELETE (a running game) stays busy, and the caller decides when to try again.
  auto pause = std::chrono::milliseconds(10);
  std::chrono::milliseconds waited{0};
  for (;;) {
    DWORD code = rename_into(source.get(), target_place.folder.get(), target_place.name, true);
    if (rename_ex_unsupported(code)) {
      if (read_only) set_old_attributes(old_attributes & ~FILE_ATTRIBUTE_READONLY);
      code = rename_into(source.get(), target_place.folder.get(), target_place.name, false);
      if (code != 0 && read_only) set_old_attributes(old_attributes);
    }
    if (code == 0) return {};
    if (!is_busy(code) || waited + pause > patience) return windows_error(code);
    std::this_thread::sleep_for(pause);
    waited += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(250));
  }
}

namespace {

// The byte the claims lock: past the end of any file the launcher writes, so that the lock, which
// Windows enforces on reads and writes, is met by no read or write of the file's data.
constexpr DWORD kClaimOffsetHigh = 0x7fffffff;
constexpr DWORD kClaimOffsetLow = 0xfffffff0;

FileIdentity identity_of(HANDLE handle, std::error_code& error) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(handle, &information)) {
    error = windows_error(::GetLastError());
    return {};
  }
  error.clear();
  return {information.dwVolumeSerialNumber,
          (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

}  // namespace

TemporaryClaim ClientFolder::claim(const std::filesystem::path& relative, bool create, std::error_code& error) const {
  TemporaryClaim claim;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return claim;
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = resolver.walk(folder->root.get(), names_of(relative), place))) return claim;
  // Read access and every sharing mode: the claim stands in the way of no one but another claim,
  // and the file can be renamed or removed while it is held. Windows locks the file, not the name,
  // and the name may be renamed away by its holder between the open and the lock: a claim counts
  // only when the name still leads to the file locked.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Handle file;
    NTSTATUS status = open_relative(place.folder.get(), place.name, GENERIC_READ, kShareAll,
                                    create ? FILE_OPEN_IF : FILE_OPEN,
                                    FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, file);
    if (!NT_SUCCESS(status)) {
      error = status_error(status);
      return claim;
    }
    if ((tag_of(file.get()).attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (under_wine() && (listed_attributes(place.folder.get(), place.name) & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
      error = std::make_error_code(std::errc::too_many_symbolic_link_levels);
      return claim;
    }
    OVERLAPPED at{};
    at.Offset = kClaimOffsetLow;
    at.OffsetHigh = kClaimOffsetHigh;
    if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD code = ::GetLastError();
      error = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING
                  ? std::make_error_code(std::errc::device_or_resource_busy)
                  : windows_error(code);
      return claim;
    }
    const FileIdentity locked = identity_of(file.get(), error);
    if (error) return claim;
    Handle named;
    status = open_relative(place.folder.get(), place.name, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, named);
    std::error_code named_error;
    if (NT_SUCCESS(status) && identity_of(named.get(), named_error) == locked && !named_error) {
      claim.identity_ = locked;
      claim.file_.handle_ = reinterpret_cast<std::intptr_t>(file.release());
      error.clear();
      return claim;
    }
    if (!create) {
      error = std::make_error_code(std::errc::no_such_file_or_directory);
      return claim;
    }
  }
  error = std::make_error_code(std::errc::device_or_resource_busy);
  return claim;
}

delta::AssemblyFile ClientFolder::open_claimed(const std::filesystem::path& relative, const TemporaryClaim& claim,
                                               std::error_code& error) const {
  delta::AssemblyFile file;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return file;
  if (!claim.held()) {
    error = windows_error(ERROR_INVALID_HANDLE);
    return file;
  }
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = resolver.walk(folder->root.get(), names_of(relative), place))) return file;
  // Others may read it (a virus scanner) and rename or remove it (the download itself); nobody
  // else writes it.
  Handle opened;
  const NTSTATUS status = open_relative(place.folder.get(), place.name, GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_OPEN,
                                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, opened);
  if (!NT_SUCCESS(status)) {
    error = status_error(status);
    return file;
  }
  const FileIdentity identity = identity_of(opened.get(), error);
  if (error) return file;
  if (identity != claim.identity()) {
    error = std::make_error_code(std::errc::resource_unavailable_try_again);
    return file;
  }
  file.handle_ = reinterpret_cast<std::intptr_t>(opened.release());
  return file;
}

std::error_code ClientFolder::remove_file(const std::filesystem::path& relative) const {
  std::error_code error;
  const State* folder = usable(state_, error, relative);
  if (folder == nullptr) return error;
  Resolver resolver(folder->path, text_of(relative));
  Place place;
  if ((error = resolver.walk(folder->root.get(), names_of(relative), place))) return error;
  Handle file;
  const NTSTATUS status = open_relative(place.folder.get(), place.name, DELETE | FILE_READ_ATTRIBUTES |
                                        FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                                        FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, file);
  if (!NT_SUCCESS(status)) return status_error(status);
  const auto mark_deleted = [&file] {
    BOOLEAN disposition = TRUE;  // FILE_DISPOSITION_INFORMATION
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = ::NtSetInformationFile(file.get(), &io, &disposition, sizeof disposition,
                                                   static_cast<FILE_INFORMATION_CLASS>(13));
    return NT_SUCCESS(status) ? DWORD{0} : ::RtlNtStatusToDosError(status);
  };
  const DWORD code = mark_deleted();
  if (code == 0) return {};
  // Windows does not delete a read-only file: a leftover made read-only (copied from a disc, or
  // marked by a program that guards what it downloads) would stay for ever.
  const DWORD attributes = tag_of(file.get()).attributes;
  if (code != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return windows_error(code);
  set_attributes(file.get(), attributes & ~FILE_ATTRIBUTE_READONLY);
  const DWORD again = mark_deleted();
  if (again == 0) return {};
  set_attributes(file.get(), attributes);
  return windows_error(again);
}

std::error_code ClientFolder::walk_files(bool pass_over_unreadable, const Visitor& visit) const {
  std::error_code error;
  const State* folder = usable(state_, error);
  if (folder == nullptr) return error;
  struct Pending {
    Handle folder;
    std::filesystem::path relative;
  };
  // Each folder once, by volume and file index: a link to a folder above ends there.
  std::set<std::tuple<DWORD, DWORD, DWORD>> entered;
  const auto enter = [&entered](HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION information{};
    return ::GetFileInformationByHandle(handle, &information) &&
           entered.emplace(information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow)
               .second;
  };
  std::vector<Pending> pending;
  pending.push_back({duplicate(folder->root.get()), {}});
  if (!pending.back().folder.valid()) return windows_error(::GetLastError());
  enter(pending.back().folder.get());
  std::vector<unsigned char> buffer(64 << 10);
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    // The listing of the folder's own handle: FileIdBothDirectoryInfo tells links (with their
    // reparse tag) from folders, and takes names of any length.
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
      if (!::GetFileInformationByHandleEx(current.folder.get(), kind, buffer.data(),
                                          static_cast<DWORD>(buffer.size()))) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_NO_MORE_FILES) break;
        if (pass_over_unreadable) break;
        return windows_error(code);
      }
      kind = FileIdBothDirectoryInfo;
      for (std::size_t offset = 0;;) {
        const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + offset);
        const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..") {
          const DWORD attributes = entry->FileAttributes;
          const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
          // EaSize holds a reparse point's tag; Wine gives its Unix links none.
          const bool link = reparse && (IsReparseTagNameSurrogate(entry->EaSize) || entry->EaSize == 0);
          const std::filesystem::path relative = current.relative / name;
          if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || link) {
            // Folders, and links that the user made and that lead to one; foreign links are logged.
            Resolver resolver(folder->path, "a walk into " + text_of(relative), log::Level::warning);
            Handle child;
            if (!resolver.step(current.folder.get(), name, child) && enter(child.get())) {
              pending.push_back({std::move(child), relative});
            }
          } else {
            visit(relative, windows::to_utf8(name));
          }
        }
        if (entry->NextEntryOffset == 0) break;
        offset += entry->NextEntryOffset;
      }
    }
  }
  return {};
}

}  // namespace duskmire::update::native
