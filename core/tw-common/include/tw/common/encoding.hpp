#pragma once
/// Strict base64 forms and lower-case hex.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tw::common {

using Bytes = std::vector<std::uint8_t>;

/// base64url without padding (RFC 4648 section 5).
std::string base64url_encode(std::span<const std::uint8_t> data);
/// Refuses padding, characters outside the alphabet, a length of 1 mod 4 and non-zero trailing bits.
std::optional<Bytes> base64url_decode(std::string_view text);

/// Standard base64 with "=" padding (RFC 4648 section 4).
std::string base64_encode(std::span<const std::uint8_t> data);
/// Requires canonical padding (length a multiple of 4) and zero trailing bits.
std::optional<Bytes> base64_decode(std::string_view text);

/// Lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::span<const std::uint8_t> data);
/// Accepts upper and lower case; refuses an odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace tw::common
