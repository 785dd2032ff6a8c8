// SHA-256 at the speed of the processor's own SHA instructions: OpenSSL's on Linux (which libcurl
// links already), the system's BCrypt on Windows. A signed client is hashed whole at every check
// that finds it changed, so this is the check's cost per byte.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace duskmire::update {

class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<unsigned char, kSize>;

  Sha256();
  ~Sha256();
  // A copy goes on from the same point: the hash of a prefix can be read without ending the whole.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;

  void update(std::span<const unsigned char> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  // Ends the hashing; the object may not be used afterwards but to be assigned or destroyed.
  [[nodiscard]] Digest digest();
  // As the signed manifest writes it: 64 lowercase hexadecimal digits. Ends the hashing too.
  [[nodiscard]] std::string text();

  // The hash of `bytes` at once.
  static Digest of(std::span<const unsigned char> bytes);

 private:
  struct State;  // the platform's
  std::unique_ptr<State> state_;
};

// 64 lowercase hexadecimal digits of a digest.
std::string hex_text(std::span<const unsigned char> bytes);

}  // namespace duskmire::update
