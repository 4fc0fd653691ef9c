#pragma once
/// The text of one signaling message: a signed envelope as compact JSON.

#include <cstdint>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::engine {

/// The signed signaling message; signing and checking happen elsewhere, on the value read here.
struct Envelope {
  std::int64_t v = 1;
  std::string id;
  std::string type;
  std::string sid;
  std::string from;
  std::string to;
  std::int64_t ts = 0;
  /// The body record's compact JSON, base64url without padding.
  std::string body;
  /// Ed25519 signature, base64url without padding; empty until signed.
  std::string sig;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

/// Compact JSON; "sid" and "to" are left out when empty.
std::string serialize_envelope(const Envelope& envelope);

/// Reads one whole message; only white space may follow the envelope. Checks types and presence
/// only, and never quotes a string it found in an error (a body can carry a ticket).
Result<Envelope> deserialize_envelope(std::string_view text);

}  // namespace tw::engine
