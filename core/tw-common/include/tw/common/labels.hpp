#pragma once
/// Fixed labels that both ends of a session (and the control-plane service) must agree on.
/// Changing any of them breaks interoperation and, for the credential identifier and the store's
/// associated data, every stored record.

#include <string_view>

namespace tw::labels {

/// The host's acknowledgement on a fresh connection.
inline constexpr std::string_view kHostAck = "TWOK";
static_assert(kHostAck.size() == 4);

/// TLS exporter label binding the password exchange to one TLS session.
inline constexpr std::string_view kExporter = "EXPORTER-tarnwick-channel-1";
static_assert(kExporter.size() == 27);

/// Prefix of every signed signaling envelope's signature input.
inline constexpr std::string_view kEnvelopeContext = "tarnwick-env-v1";
static_assert(kEnvelopeContext.size() == 15);

/// Hashed before the session id to form path-probe tags.
inline constexpr std::string_view kProbeTag = "tarnwick-probe-v1";
static_assert(kProbeTag.size() == 17);

/// First bytes of a LAN-proof signature input; the line feed ends the label.
inline constexpr std::string_view kLanProof = "tarnwick-lan-v1\n";
static_assert(kLanProof.size() == 16 && kLanProof.back() == '\n');

/// Credential identifier of the host's password in the password exchange.
inline constexpr std::string_view kCredentialId = "tarnwick/host-password/cred-id/1";
static_assert(kCredentialId.size() == 32);

/// Associated data of every sealed secure-store entry.
inline constexpr std::string_view kStoreEntropy = "tarnwick-secure-store-v1";
static_assert(kStoreEntropy.size() == 24);

/// Context label of the device enrolment signature.
inline constexpr std::string_view kEnrolment = "tarnwick-enrol-v1:";
static_assert(kEnrolment.size() == 18 && kEnrolment.back() == ':');

}  // namespace tw::labels
