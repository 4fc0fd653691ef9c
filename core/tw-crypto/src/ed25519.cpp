/*
 * Makes Ed25519 keys, signs with them and checks signatures through libsodium. Every way to build
 * a key ends in from_seed, which expands 32 bytes into a matching pair. sign does not check that
 * the library is ready, since from_seed already did so when the key was built.
 */
#include "tw/crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "sodium_ready.hpp"
#include "tw/crypto/random.hpp"

namespace tw::crypto {

namespace {
void ensure_sodium() {
  if (!sodium_ready()) std::abort();  // no safe way on without a working library
}
}  // namespace

Result<SigningKey> SigningKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed{};
  if (auto r = os_random(seed); !r) {
    sodium_memzero(seed.data(), seed.size());  // a failed draw may have filled part of it
    return std::unexpected(r.error());
  }
  auto key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  SigningKey key;
  crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

Result<SigningKey> SigningKey::from_secret(std::span<const std::uint8_t> secret) {
  if (secret.size() != 64) return fail("bad key length");
  // The 64 bytes are the seed followed by the public key. The public half is rebuilt from the seed
  // and compared, so a key that disagrees with its own public half never gets to sign.
  auto key = from_seed(secret.first<32>());
  if (!std::equal(key.public_.begin(), key.public_.end(), secret.begin() + 32)) {
    return fail("key halves do not match");
  }
  return key;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

Ed25519Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool is_valid_public_key(const Ed25519PublicKey& key) {
  ensure_sodium();
  // Refuses points of small order as well as encodings that are not on the curve.
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify_signature(const Ed25519PublicKey& key, std::span<const std::uint8_t> message,
                      const Ed25519Signature& signature) {
  ensure_sodium();
  return crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace tw::crypto
