#pragma once
// Passwords (Argon2id), two-step codes (TOTP, RFC 6238: 30 s steps, SHA-1, six digits) and the
// random texts that name tokens, sessions and devices.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"
#include "tw/control_plane/service.hpp"

namespace tw::control_plane {

/// An Argon2id hash in libsodium's string form (salt and parameters included).
Result<std::string> hash_password(std::string_view password);
bool password_matches(const std::string& hash, std::string_view password);
/// Whether `hash` is a hash string this build can check.
bool is_password_hash(const std::string& hash);

/// A new 20-byte TOTP secret, base32 without padding.
std::string new_totp_secret();
/// Whether the base32 text decodes to a usable secret.
bool is_totp_secret(std::string_view base32);
/// The time step at which `code` is valid for `base32` within one step of `now`; none when it
/// is valid at none.
std::optional<std::int64_t> totp_step(std::string_view base32, std::int64_t now, std::string_view code);

/// An account's email address as the service keeps it (lower case).
std::string account_email(std::string_view email);
/// Whether an account can be made from `seed` (its email address, password or hash, two-step
/// secret), apart from its address being taken.
Result<void> check_account(const AccountSeed& seed);

/// `bytes` random bytes as base64url (tokens, challenges).
std::string random_token(std::size_t bytes = 32);
/// A random version-4 UUID in lower-case text.
std::string random_uuid();
/// A random 9-digit public id without a leading zero.
std::string random_public_id();

}  // namespace tw::control_plane
