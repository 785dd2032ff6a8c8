#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "update/sha256.hpp"

namespace duskmire::update {

namespace {

// Only when the system has no memory left: nothing a caller could do about it.
void require(NTSTATUS status) {
  if (status < 0) throw std::runtime_error("BCrypt cannot hash");
}

// The system's SHA-256 provider, opened once and shared: an algorithm handle may serve any number
// of threads at once. (The pseudo-handle BCRYPT_SHA256_ALG_HANDLE would save the opening, but only
// Windows 10 has it, and mingw's headers do not.)
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    require(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    return opened;
  }();
  return provider;
}

}  // namespace

struct Sha256::State {
  struct Release {
    void operator()(void* hash) const { ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash)); }
  };
  std::unique_ptr<void, Release> hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // The hash object's memory is the system's to manage (no buffer given), as Windows 7 and later allow.
  BCRYPT_HASH_HANDLE hash = nullptr;
  require(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0));
  state_->hash.reset(hash);
}

Sha256::~Sha256() = default;

Sha256::Sha256(const Sha256& other) : state_(std::make_unique<State>()) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  require(::BCryptDuplicateHash(other.state_->hash.get(), &hash, nullptr, 0, 0));
  state_->hash.reset(hash);
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) *this = Sha256(other);
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;

void Sha256::update(std::span<const unsigned char> bytes) {
  // BCryptHashData takes a ULONG length: feed large pieces in parts.
  constexpr std::size_t kMost = std::size_t{1} << 30;
  while (!bytes.empty()) {
    const std::size_t part = bytes.size() < kMost ? bytes.size() : kMost;
    require(::BCryptHashData(state_->hash.get(), const_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(part), 0));
    bytes = bytes.subspan(part);
  }
}

Sha256::Digest Sha256::digest() {
  Digest digest{};
  require(::BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
  return digest;
}

}  // namespace duskmire::update
