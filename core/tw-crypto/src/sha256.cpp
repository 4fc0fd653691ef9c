#include "tw/crypto/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace tw::crypto {
namespace {

// Fetched once: an implicit fetch on every initialisation costs more than hashing a short input.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

// SHA-256 fails only without memory or without the digest library's default provider; nothing
// can go on safely then.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int n = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &n, sha256_md(), nullptr) == 1 && n == out.size());
  return out;
}

Sha256Digest sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  check(ctx_ && EVP_DigestInit_ex(context(ctx_), sha256_md(), nullptr) == 1);
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  check(EVP_DigestUpdate(context(ctx_), data.data(), data.size()) == 1);
}

void Sha256::update(std::string_view text) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(context(ctx_), out.data(), &n) == 1 && n == out.size());
  check(EVP_DigestInit_ex(context(ctx_), sha256_md(), nullptr) == 1);
  return out;
}

}  // namespace tw::crypto
