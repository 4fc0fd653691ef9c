#pragma once
/// Ed25519 device keys: signing with the private key, verifying with a 32-byte public key.

#include <array>
#include <cstdint>
#include <span>

#include "tw/common/result.hpp"

namespace tw::crypto {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

/// A device's Ed25519 signing key, held in the 64-byte form (seed followed by public key). The
/// secret bytes are wiped when the key is destroyed.
class SigningKey {
public:
  /// A new key from the operating system's random source.
  static Result<SigningKey> generate();
  /// The key whose 32-byte seed is given.
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);
  /// The key in its 64-byte form; fails unless the second half is the first half's public key.
  static Result<SigningKey> from_secret(std::span<const std::uint8_t> secret);

  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  const Ed25519PublicKey& public_key() const noexcept { return public_; }
  std::span<const std::uint8_t, 32> seed() const noexcept {
    return std::span<const std::uint8_t, 32>(secret_.data(), 32);
  }
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};
  Ed25519PublicKey public_{};
};

/// Whether `key` is a canonical Ed25519 point of the main subgroup (usable as a verifying key).
bool is_valid_public_key(const Ed25519PublicKey& key);

/// Whether `signature` is `key`'s signature over `message` (strict verification).
bool verify_signature(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                      const Ed25519Signature& signature);

}  // namespace tw::crypto
