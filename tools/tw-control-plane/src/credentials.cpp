/*
 * Makes and checks the service's passwords, two-step codes and random names on top of libsodium
 * and liboath. Functions that call either library run `init_libraries` first, directly or through
 * `base32_decode`, so callers need no set-up step. Random bytes come from `crypto::os_random`, and
 * a failure there ends the process. Nothing is remembered between calls but that one-time set-up,
 * so `totp_step` returns the matching step and leaves it to the caller to refuse a code used
 * before.
 */
#include "credentials.hpp"

#include <liboath/oath.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "tw/common/encoding.hpp"
#include "tw/crypto/random.hpp"

namespace tw::control_plane {

namespace {

constexpr unsigned kTotpStep = 30;

void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
    (void)oath_init();
  });
}

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  // The system's random source does not fail on Linux once the process runs; a failure here
  // would leave predictable names, so stop instead.
  if (!crypto::os_random(out)) std::abort();
  return out;
}

// Copies the secret out of the buffer liboath allocated, so that the buffer can be wiped and freed
// here; text that does not decode gives none.
std::optional<std::string> base32_decode(std::string_view text) {
  init_libraries();
  char* out = nullptr;
  std::size_t len = 0;
  if (oath_base32_decode(text.data(), text.size(), &out, &len) != OATH_OK) return std::nullopt;
  std::string secret(out, len);
  sodium_memzero(out, len);
  std::free(out);
  return secret;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  init_libraries();
  std::array<char, crypto_pwhash_STRBYTES> out{};
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return fail("password hashing ran out of memory");
  }
  return std::string(out.data());
}

bool password_matches(const std::string& hash, std::string_view password) {
  init_libraries();
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool is_password_hash(const std::string& hash) {
  // STRBYTES counts the closing null, so a valid string is strictly shorter.
  return hash.size() < crypto_pwhash_STRBYTES && hash.starts_with(crypto_pwhash_argon2id_STRPREFIX);
}

std::string new_totp_secret() {
  init_libraries();
  const auto raw = random_array<20>();
  char* out = nullptr;
  std::size_t len = 0;
  if (oath_base32_encode(reinterpret_cast<const char*>(raw.data()), raw.size(), &out, &len) != OATH_OK) std::abort();
  std::string text(out, len);
  std::free(out);
  // Authenticator apps take the secret without padding.
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

bool is_totp_secret(std::string_view base32) {
  auto secret = base32_decode(base32);
  return secret && secret->size() >= 10;
}

std::optional<std::int64_t> totp_step(std::string_view base32, std::int64_t now, std::string_view code) {
  if (code.size() != 6) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto secret = base32_decode(base32);
  if (!secret) return std::nullopt;
  // liboath reads the code as a C string, and a string_view need not end in a null.
  const std::string otp(code);
  int position = 0;
  const int r = oath_totp_validate2(secret->data(), secret->size(), static_cast<time_t>(now), kTotpStep,
                                    OATH_TOTP_DEFAULT_START_TIME, 1, &position, otp.c_str());
  sodium_memzero(secret->data(), secret->size());
  if (r < 0) return std::nullopt;
  // `position` is the signed distance in steps from the current one: at now = 95 the current step
  // is 3, and a code of the step before gives -1, so 2 is returned.
  return now / kTotpStep + position;
}

std::string random_token(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (!crypto::os_random(raw)) std::abort();
  return common::base64url_encode(raw);
}

std::string random_uuid() {
  auto b = random_array<16>();
  // Sets the version and variant bits: 0xFF becomes 0x4F here and 0xBF in byte 8.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = common::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string random_public_id() {
  const auto b = random_array<8>();
  std::uint64_t v = 0;
  for (auto x : b) v = v << 8 | x;
  // The remainder is 0 to 899,999,999, so the sum stays within 100,000,000 to 999,999,999.
  return std::to_string(100'000'000 + v % 900'000'000);
}

}  // namespace tw::control_plane
