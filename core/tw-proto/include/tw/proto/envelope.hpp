#pragma once
/// Signed signaling envelopes: one signaling message with its type, session, sender, receiver and a
/// base64url body, signed with Ed25519 over a fixed text of all its fields.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/encoding.hpp"
#include "tw/common/json.hpp"
#include "tw/common/result.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::proto {

/// Why an envelope is refused.
enum class EnvelopeError { malformed, stale, bad_signature };

/// "malformed envelope", "stale or future timestamp", "bad signature".
std::string_view envelope_error_text(EnvelopeError e);

struct Envelope {
  std::int64_t v = 1;
  std::string id;    // 16 random bytes as lower-case hex
  std::string type;  // e.g. "peer.candidates"
  std::string sid;   // may be empty
  std::string from;  // a device id, or "server"
  std::string to;    // empty for a message to the service
  std::int64_t ts = 0;
  std::string body;  // base64url of the body's JSON text
  std::string sig;   // base64url of the signature; empty until signed

  /// The body's JSON text decoded as `T`; any failure is `malformed` (the cause is dropped).
  template <class T>
  std::expected<T, EnvelopeError> decode_body() const {
    auto bytes = common::base64url_decode(body);
    if (!bytes) return std::unexpected(EnvelopeError::malformed);
    auto value = json::from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value) return std::unexpected(EnvelopeError::malformed);
    return std::move(*value);
  }

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

/// JSON form: compact, keys in declaration order, `sid` and `to` left out when empty, `sig` always
/// written; `v`, `id`, `type`, `from`, `ts` and `body` required when read, unknown keys ignored.
constexpr auto json_type(json::Tag<Envelope>) {
  using json::field;
  return json::record<Envelope>("Envelope", field("v", &Envelope::v), field("id", &Envelope::id),
                                field("type", &Envelope::type), field("sid", &Envelope::sid).defaulted().omit_empty(),
                                field("from", &Envelope::from), field("to", &Envelope::to).defaulted().omit_empty(),
                                field("ts", &Envelope::ts), field("body", &Envelope::body),
                                field("sig", &Envelope::sig).defaulted());
}

/// Two lower-case hex digits a byte, high digit first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

/// An unsigned envelope with a fresh random id; fails only when the system's random source fails.
Result<Envelope> new_envelope(std::string_view type, std::string_view sid, std::string_view from, std::string_view to,
                              std::int64_t ts, std::span<const std::uint8_t> body);

/// Nine lines joined by "\n": context label, v, type, sid, from, to, ts, id, body.
std::string envelope_signing_text(const Envelope& envelope);

/// Signs with the device's Ed25519 key, replacing any earlier signature.
void sign_envelope(Envelope& envelope, const crypto::SigningKey& device_key);

/// Shape, then time (|now - ts| <= 60 s), then signature. `now` is Unix seconds.
std::expected<void, EnvelopeError> verify_envelope(const Envelope& envelope, const Ed25519PublicKey& public_key,
                                                   std::int64_t now);

/// Succeeds at the first key that verifies; with no keys, `bad_signature`; else the last key's result.
std::expected<void, EnvelopeError> verify_envelope_any(const Envelope& envelope,
                                                       std::span<const Ed25519PublicKey> public_keys, std::int64_t now);

/// The keys of a `CpKeys` map as a list, for `verify_envelope_any`.
std::vector<Ed25519PublicKey> cp_key_list(const CpKeys& keys);

}  // namespace tw::proto
