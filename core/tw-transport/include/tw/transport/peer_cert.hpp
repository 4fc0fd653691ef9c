#pragma once
/// Peer certificates and pinned TLS: each PC presents a self-signed certificate made from its
/// device key, and accepts the other side only when its certificate carries exactly the Ed25519
/// key it expects. Identities are compared as keys, never as names.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/crypto/ed25519.hpp"

namespace tw::transport {

/// The one application protocol both ends speak.
inline constexpr std::string_view kAlpn = "tarnwick/1";
/// The server name the viewer sends and the certificate's only DNS name; never checked.
inline constexpr std::string_view kPeerServerName = "tarnwick.peer";

/// Why a certificate or TLS settings could not be made.
struct TlsIdentityError {
  enum class Kind { invalid_key, certificate, tls };
  Kind kind = Kind::tls;
  std::string detail;  ///< the generator's or TLS layer's text

  /// "invalid key material", "certificate error: …" or "tls error: …".
  std::string text() const;
  Error error() const { return Error(text()); }
};

template <class T>
using TlsResult = std::expected<T, TlsIdentityError>;

using Der = std::vector<std::uint8_t>;

struct PeerCertificate {
  Der certificate;  ///< X.509 v3, DER
  Der private_key;  ///< PKCS#8 (RFC 5958, with the public key), DER
};

/// A self-signed certificate for the device key: subject key = the device's Ed25519 key, one DNS
/// name "tarnwick.peer", valid 2024-01-01 to 2099-01-01 whatever the clock says.
TlsResult<PeerCertificate> make_peer_certificate(const crypto::SigningKey& device_key);

/// The 32-byte Ed25519 key of a DER certificate; nothing for unparsable DER or any other key type.
std::optional<crypto::Ed25519PublicKey> ed25519_key_from_cert(std::span<const std::uint8_t> der);

/// Accepts exactly one peer: a single certificate (no intermediates) carrying `expected`.
/// Name, validity and stapled status are not looked at.
class PinnedVerifier {
public:
  explicit PinnedVerifier(const crypto::Ed25519PublicKey& expected) : expected_(expected) {}
  const crypto::Ed25519PublicKey& expected() const noexcept { return expected_; }
  /// The check of a presented chain, end-entity certificate first.
  bool accepts(std::span<const Der> chain) const;
  /// The signature schemes it accepts in handshakes: Ed25519 alone (TLS code point 0x0807).
  static std::span<const std::uint16_t> signature_schemes();
  /// "PinnedVerifier { expected: <hex>, algs: [ed25519] }".
  std::string debug_text() const;

private:
  crypto::Ed25519PublicKey expected_;
};

/// The TLS 1.3 settings of one role: this device's certificate and key, and the pinned verifier of
/// the peer. Built again for every session; shared by every handshake made with it. The TLS layer
/// that applies them to a handshake is the transport's.
class TlsConfig {
public:
  enum class Role { client, server };

  Role role() const noexcept;
  const PinnedVerifier& verifier() const noexcept;
  /// This device's certificate as presented to the peer.
  const Der& certificate() const noexcept;
  /// The key the certificate carries, which signs this side's handshakes.
  const crypto::SigningKey& device_key() const noexcept;

  struct Impl;

private:
  explicit TlsConfig(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend TlsResult<TlsConfig> make_tls_config(Role, const crypto::SigningKey&, const crypto::Ed25519PublicKey&);
  std::shared_ptr<const Impl> impl_;
};

/// The viewer's settings: pins the host's key.
TlsResult<TlsConfig> client_tls_config(const crypto::SigningKey& device_key,
                                       const crypto::Ed25519PublicKey& expected_host_key);
/// The host's settings: requires a client certificate and pins the viewer's key.
TlsResult<TlsConfig> server_tls_config(const crypto::SigningKey& device_key,
                                       const crypto::Ed25519PublicKey& expected_viewer_key);

}  // namespace tw::transport
