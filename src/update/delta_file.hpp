// The temporary file a delta is assembled in, opened by the caller (who names it and, once the
// engine has checked it, puts it in the target's place or removes it): read, written and cut at
// any offset. Each platform has its own file (delta_file_posix.cpp, delta_file_windows.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace duskmire::update::native {
class ClientFolder;
}

namespace duskmire::update::delta {

class AssemblyFile {
 public:
  AssemblyFile() = default;
  AssemblyFile(AssemblyFile&& other) noexcept : handle_(other.handle_) { other.handle_ = kNone; }
  AssemblyFile& operator=(AssemblyFile&& other) noexcept;
  AssemblyFile(const AssemblyFile&) = delete;
  AssemblyFile& operator=(const AssemblyFile&) = delete;
  ~AssemblyFile();  // closes without looking at the outcome: use close() when it matters

  // Opens the file for reading and writing, creating it (0666 before the umask) when missing; what
  // it holds stays, so that an interrupted assembly can go on.
  static AssemblyFile open(const std::filesystem::path& path, std::error_code& error);

  [[nodiscard]] bool is_open() const { return handle_ != kNone; }
  [[nodiscard]] std::uint64_t size(std::error_code& error) const;
  // Up to bytes.size() bytes from `offset`; fewer only at the end.
  std::size_t read_at(std::uint64_t offset, std::span<unsigned char> bytes, std::error_code& error);
  std::error_code write_at(std::uint64_t offset, std::span<const unsigned char> bytes);
  std::error_code truncate(std::uint64_t size);
  // Closes the file; an error when a delayed write error shows up here.
  std::error_code close();

 private:
  friend class native::ClientFolder;  // opens one beneath a client folder
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // a descriptor, or a HANDLE
};

}  // namespace duskmire::update::delta
