/*
 * Builds, signs and verifies signaling envelopes. A sender calls new_envelope and then
 * sign_envelope; a receiver calls verify_envelope with one key or verify_envelope_any with
 * several. Both sides derive the signed bytes from envelope_signing_text, so any change to that
 * text invalidates signatures made with the earlier form.
 */
#include "tw/proto/envelope.hpp"

#include <array>

#include "tw/common/labels.hpp"
#include "tw/crypto/random.hpp"

namespace tw::proto {

std::string_view envelope_error_text(EnvelopeError e) {
  switch (e) {
    case EnvelopeError::malformed: return "malformed envelope";
    case EnvelopeError::stale: return "stale or future timestamp";
    case EnvelopeError::bad_signature: return "bad signature";
  }
  // Reached only by a value outside the enumeration.
  return "malformed envelope";
}

std::string hex_lower(std::span<const std::uint8_t> bytes) { return common::hex_encode(bytes); }

Result<Envelope> new_envelope(std::string_view type, std::string_view sid, std::string_view from, std::string_view to,
                              std::int64_t ts, std::span<const std::uint8_t> body) {
  std::array<std::uint8_t, 16> id;
  if (auto r = crypto::os_random(id); !r) return std::unexpected(r.error());
  // v keeps its default of 1 and sig stays empty until sign_envelope fills it.
  Envelope e;
  e.id = hex_lower(id);
  e.type = type;
  e.sid = sid;
  e.from = from;
  e.to = to;
  e.ts = ts;
  e.body = common::base64url_encode(body);
  return e;
}

std::string envelope_signing_text(const Envelope& e) {
  std::string t;
  // The 64 spare bytes cover eight line breaks and two numbers of at most 20 characters each, 48
  // in all.
  t.reserve(labels::kEnvelopeContext.size() + e.type.size() + e.sid.size() + e.from.size() + e.to.size() + e.id.size() +
            e.body.size() + 64);
  t.append(labels::kEnvelopeContext).append("\n");
  t.append(std::to_string(e.v)).append("\n");
  t.append(e.type).append("\n");
  // An empty sid or to still takes its line, so the later fields keep their positions.
  t.append(e.sid).append("\n");
  t.append(e.from).append("\n");
  t.append(e.to).append("\n");
  t.append(std::to_string(e.ts)).append("\n");
  t.append(e.id).append("\n");
  t.append(e.body);
  return t;
}

void sign_envelope(Envelope& envelope, const crypto::SigningKey& device_key) {
  // The signed text leaves out sig, so an old signature does not affect the new one.
  envelope.sig = common::base64url_encode(device_key.sign(common::as_bytes(envelope_signing_text(envelope))));
}

std::expected<void, EnvelopeError> verify_envelope(const Envelope& e, const Ed25519PublicKey& public_key,
                                                   std::int64_t now) {
  // The body limit counts base64url characters, not decoded bytes.
  if (e.v != 1 || e.id.empty() || e.id.size() > 64 || e.type.empty() || e.from.empty() || e.body.size() > 65536) {
    return std::unexpected(EnvelopeError::malformed);
  }
  // Computed in 128 bits so that no pair of 64-bit times overflows.
  const __int128 skew = static_cast<__int128>(now) - e.ts;
  // Both ends are inclusive: with ts 1000, a now of 1060 passes and 1061 is stale.
  if (skew > 60 || skew < -60) return std::unexpected(EnvelopeError::stale);
  auto sig = common::base64url_decode(e.sig);
  // The length must be exact before the copy below, which writes into a fixed array of 64 bytes.
  if (!sig || sig->size() != 64) return std::unexpected(EnvelopeError::bad_signature);
  crypto::Ed25519Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  if (!crypto::verify_signature(public_key, common::as_bytes(envelope_signing_text(e)), signature)) {
    return std::unexpected(EnvelopeError::bad_signature);
  }
  return {};
}

std::expected<void, EnvelopeError> verify_envelope_any(const Envelope& envelope,
                                                       std::span<const Ed25519PublicKey> public_keys,
                                                       std::int64_t now) {
  // This starting value is the answer when the key list is empty.
  std::expected<void, EnvelopeError> last = std::unexpected(EnvelopeError::bad_signature);
  for (const auto& key : public_keys) {
    last = verify_envelope(envelope, key, now);
    if (last) return last;
  }
  return last;
}

std::vector<Ed25519PublicKey> cp_key_list(const CpKeys& keys) {
  std::vector<Ed25519PublicKey> out;
  out.reserve(keys.size());
  // The map is ordered by kid, so that is also the order in which keys are tried; the kids
  // themselves are dropped.
  for (const auto& [kid, key] : keys) out.push_back(key);
  return out;
}

}  // namespace tw::proto
