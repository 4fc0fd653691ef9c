#pragma once
/// The text of one signaling message: a signed envelope as compact JSON.

#include <string>
#include <string_view>

#include "tw/common/result.hpp"
#include "tw/proto/envelope.hpp"

namespace tw::engine {

using proto::Envelope;

/// Compact JSON; "sid" and "to" are left out when empty, "sig" is always written.
std::string serialize_envelope(const Envelope& envelope);

/// Reads one whole message; only white space may follow the envelope. Checks types and presence
/// only: version, sizes, age and signature are checked on the value afterwards. No error quotes a
/// string it found (a body can carry a ticket).
Result<Envelope> deserialize_envelope(std::string_view text);

}  // namespace tw::engine
