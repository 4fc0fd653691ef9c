#pragma once
/// Issues session tickets as the control plane does (compact JWS, EdDSA), so that tests and the
/// session harness can admit a viewer without the real service.

#include <cstdint>
#include <string>
#include <string_view>

#include "tw/crypto/ed25519.hpp"
#include "tw/proto/ticket.hpp"

namespace tw::control_plane {

class TicketIssuer {
public:
  /// Signs with `key` under the key id `kid`.
  TicketIssuer(crypto::SigningKey key, std::string kid) : key_(std::move(key)), kid_(std::move(kid)) {}
  /// A fresh signing key under the key id "k1".
  static TicketIssuer generate();

  /// The key map that verifies this issuer's tickets.
  proto::CpKeys keys() const;

  /// `claims` signed as a ticket; `typ` and `iss` are whatever the claims say.
  std::string issue(const proto::SessionClaims& claims) const;

  /// Claims for a session between two device keys, valid for `lifetime_s` seconds from now.
  static proto::SessionClaims claims_for(std::string session_id, const crypto::Ed25519PublicKey& viewer,
                                         const crypto::Ed25519PublicKey& host, std::string jti,
                                         std::int64_t lifetime_s = 300);

private:
  crypto::SigningKey key_;
  std::string kid_;
};

}  // namespace tw::control_plane
