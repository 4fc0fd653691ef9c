#pragma once
// The little of a certificate's DER this library reads itself, besides what the TLS library parses:
// enough to find the public key as it is encoded.

#include <cstdint>
#include <optional>
#include <span>

namespace tw::transport::detail {

/// One DER element: its tag, its whole encoding (header and content) and its content.
struct Element {
  std::uint8_t tag = 0;
  std::span<const std::uint8_t> whole;
  std::span<const std::uint8_t> content;
};

/// The element at the start of `in` (definite lengths of up to four octets); none when it does not
/// fit in `in`.
std::optional<Element> der_element(std::span<const std::uint8_t> in);

/// The certificate's SubjectPublicKeyInfo as encoded: the seventh element of the TBS certificate
/// (the sixth when the version is left out); none when the walk there fails.
std::optional<std::span<const std::uint8_t>> subject_public_key_info(std::span<const std::uint8_t> der);

}  // namespace tw::transport::detail
