/*
 * Issues session tickets as three base64url parts joined by dots and signed with one Ed25519 key,
 * whose id goes into each ticket's header and is paired with the public key in `keys`, so that a
 * verifier can look the key up.
 */
#include "tw/control_plane/ticket_issuer.hpp"

#include <chrono>

#include "tw/common/encoding.hpp"
#include "tw/common/json.hpp"

namespace tw::control_plane {

TicketIssuer TicketIssuer::generate() { return TicketIssuer(crypto::SigningKey::generate().value(), "k1"); }

proto::CpKeys TicketIssuer::keys() const { return proto::CpKeys{{kid_, key_.public_key()}}; }

std::string TicketIssuer::issue(const proto::SessionClaims& claims) const {
  const proto::TicketHeader header{"EdDSA", kid_};
  // The signature is made over the encoded header and claims with their dot, so the signed bytes
  // are exactly those sent.
  const std::string input = common::base64url_encode(common::as_bytes(json::to_text(header))) + "." +
                            common::base64url_encode(common::as_bytes(json::to_text(claims)));
  const auto signature = key_.sign(common::as_bytes(input));
  return input + "." + common::base64url_encode(signature);
}

proto::SessionClaims TicketIssuer::claims_for(std::string session_id, const crypto::Ed25519PublicKey& viewer,
                                              const crypto::Ed25519PublicKey& host, std::string jti,
                                              std::int64_t lifetime_s) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  proto::SessionClaims c;
  c.typ = std::string(proto::kTicketType);
  c.sid = std::move(session_id);
  c.viewer = {"viewer-device", proto::device_fingerprint(viewer)};
  c.host = {"host-device", proto::device_fingerprint(host)};
  c.mode = "full";
  c.jti = std::move(jti);
  c.iss = std::string(proto::kTicketIssuer);
  // Counted from the system clock; a negative lifetime gives a ticket that has already expired.
  c.exp = now + lifetime_s;
  return c;
}

}  // namespace tw::control_plane
