/*
 * Verifies signed session tickets of three dot-separated base64url segments, builds the key map
 * that this check searches, and formats key fingerprints. A ticket passes through fixed stages:
 * split, header, key lookup, signature, claims, expiry. The first stage that fails decides the
 * TicketError. The claims are decoded only once the signature holds, so their content is not acted
 * on before then.
 */
#include "tw/proto/ticket.hpp"

#include "tw/common/encoding.hpp"
#include "tw/crypto/sha256.hpp"

namespace tw::proto {
namespace {

template <class T>
std::expected<T, TicketError> decode_segment(std::string_view segment) {
  auto bytes = common::base64url_decode(segment);
  if (!bytes) return std::unexpected(TicketError::malformed);
  auto value = json::from_text<T>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::unexpected(TicketError::malformed);
  return std::move(*value);
}

}  // namespace

std::string_view ticket_error_text(TicketError e) {
  switch (e) {
    case TicketError::malformed: return "malformed token";
    case TicketError::unknown_key: return "unknown signing key";
    case TicketError::bad_signature: return "bad signature";
    case TicketError::wrong_issuer_or_type: return "wrong issuer or token type";
    case TicketError::expired: return "expired";
  }
  return "malformed token";
}

std::expected<SessionClaims, TicketError> verify_session_ticket(const CpKeys& keys, std::string_view ticket,
                                                                std::int64_t now) {
  const auto dot1 = ticket.find('.');
  // When there is no first dot, npos is carried over into dot2, because npos + 1 wraps to 0 and
  // would search from the start again.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : ticket.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || ticket.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(TicketError::malformed);
  }
  const std::string_view header_seg = ticket.substr(0, dot1);
  const std::string_view claims_seg = ticket.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sig_seg = ticket.substr(dot2 + 1);

  auto header = decode_segment<TicketHeader>(header_seg);
  if (!header) return std::unexpected(header.error());
  if (header->alg != "EdDSA") return std::unexpected(TicketError::wrong_issuer_or_type);
  const auto key = keys.find(header->kid);
  if (key == keys.end()) return std::unexpected(TicketError::unknown_key);

  auto sig = common::base64url_decode(sig_seg);
  if (!sig) return std::unexpected(TicketError::malformed);
  // The length check also guards the copy below, which writes every decoded byte into a fixed
  // 64-byte array.
  if (sig->size() != 64) return std::unexpected(TicketError::bad_signature);
  crypto::Ed25519Signature signature;
  std::copy(sig->begin(), sig->end(), signature.begin());
  // The signing input is the first two segments exactly as they stand, never a re-encoding.
  if (!crypto::verify_signature(key->second, common::as_bytes(ticket.substr(0, dot2)), signature)) {
    return std::unexpected(TicketError::bad_signature);
  }

  auto claims = decode_segment<SessionClaims>(claims_seg);
  if (!claims) return std::unexpected(claims.error());
  if (claims->typ != kTicketType || claims->iss != kTicketIssuer) {
    return std::unexpected(TicketError::wrong_issuer_or_type);
  }
  // The expiry second itself is already too late, and there is no leeway: with exp 1750000060 a
  // ticket passes at 1750000059 and is refused at 1750000060.
  if (!(claims->exp > now)) return std::unexpected(TicketError::expired);
  return std::move(*claims);
}

std::expected<CpKeys, TicketError> cp_keys_from_list(std::span<const std::pair<std::string, std::string>> entries) {
  CpKeys keys;
  for (const auto& [kid, x] : entries) {
    auto raw = common::base64url_decode(x);
    if (!raw || raw->size() != 32) return std::unexpected(TicketError::malformed);
    Ed25519PublicKey k;
    std::copy(raw->begin(), raw->end(), k.begin());
    if (!crypto::is_valid_public_key(k)) return std::unexpected(TicketError::malformed);
    // A repeated kid keeps its last key. One bad entry refuses the whole list, while an empty list
    // gives an empty map.
    keys.insert_or_assign(kid, k);
  }
  return keys;
}

std::string device_fingerprint(std::span<const std::uint8_t, 32> public_key) {
  const auto digest = crypto::sha256(public_key);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // A 32-byte digest gives 64 hex digits and 31 colons, 95 characters in all.
  out.reserve(95);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace tw::proto
