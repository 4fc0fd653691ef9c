#pragma once
/// Session tickets: compact JWS (EdDSA) issued by the control plane for one brokered session,
/// the control plane's signing keys, and device fingerprints.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/crypto/ed25519.hpp"

namespace tw::proto {

using Ed25519PublicKey = crypto::Ed25519PublicKey;

/// The control plane's signing keys by key id (compared byte for byte).
using CpKeys = std::map<std::string, Ed25519PublicKey, std::less<>>;

/// Why a ticket (or a key list) was refused.
enum class TicketError { malformed, unknown_key, bad_signature, wrong_issuer_or_type, expired };

/// "malformed token", "unknown signing key", "bad signature", "wrong issuer or token type", "expired".
std::string_view ticket_error_text(TicketError e);

/// One device named in a ticket.
struct Party {
  std::string did;  // device id given at enrolment
  std::string fp;   // device fingerprint
  friend bool operator==(const Party&, const Party&) = default;
};

/// The signed claims of a ticket.
struct SessionClaims {
  std::string typ;
  std::string sid;
  Party viewer;
  Party host;
  std::string mode;
  std::string jti;
  std::string iss;
  std::int64_t exp = 0;
  friend bool operator==(const SessionClaims&, const SessionClaims&) = default;
};

/// The JWS header of a ticket.
struct TicketHeader {
  std::string alg;
  std::string kid;
};

// JSON forms: every member required, unknown members skipped, array form accepted.
constexpr auto json_type(json::Tag<Party>) {
  return json::record<Party>("Party", json::field("did", &Party::did), json::field("fp", &Party::fp));
}
constexpr auto json_type(json::Tag<SessionClaims>) {
  using json::field;
  return json::record<SessionClaims>(
      "SessionClaims", field("typ", &SessionClaims::typ), field("sid", &SessionClaims::sid),
      field("viewer", &SessionClaims::viewer), field("host", &SessionClaims::host), field("mode", &SessionClaims::mode),
      field("jti", &SessionClaims::jti), field("iss", &SessionClaims::iss), field("exp", &SessionClaims::exp));
}
constexpr auto json_type(json::Tag<TicketHeader>) {
  return json::record<TicketHeader>("Header", json::field("alg", &TicketHeader::alg),
                                    json::field("kid", &TicketHeader::kid));
}

inline constexpr std::string_view kTicketType = "tw-ticket";
inline constexpr std::string_view kTicketIssuer = "tarnwick-cp";

/// Checks segments, header, key, signature (before the claims are read), type, issuer and expiry.
/// `now` is Unix seconds. Pure: safe on any thread.
std::expected<SessionClaims, TicketError> verify_session_ticket(const CpKeys& keys, std::string_view ticket,
                                                                std::int64_t now);

/// Builds the key map from (kid, x) pairs in list order; a later kid replaces an earlier one. Any
/// entry whose x is not base64url of a valid 32-byte Ed25519 point refuses the whole list.
std::expected<CpKeys, TicketError> cp_keys_from_list(std::span<const std::pair<std::string, std::string>> entries);

/// SHA-256 of the 32-byte public key as upper-case hex pairs joined by ":" (95 characters).
std::string device_fingerprint(std::span<const std::uint8_t, 32> public_key);

}  // namespace tw::proto
