#pragma once
// The TLS library's side of a peer's TLS settings: the credentials and priorities made once from a
// TlsConfig, applied to every handshake of an endpoint, and the pinned check of the peer.

#include <gnutls/gnutls.h>

#include <memory>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/transport/peer_cert.hpp"

namespace tw::transport::detail {

class PeerTls {
public:
  /// Fails with "invalid key material" or "tls error: …".
  static Result<std::shared_ptr<const PeerTls>> make(const TlsConfig& config);
  ~PeerTls();
  PeerTls(const PeerTls&) = delete;
  PeerTls& operator=(const PeerTls&) = delete;

  TlsConfig::Role role() const noexcept { return config_.role(); }
  const TlsConfig& config() const noexcept { return config_; }

  /// Applies the settings to a TLS session of this role: TLS 1.3 only, Ed25519 signatures only,
  /// the certificate and key, ALPN "tarnwick/1", the server name (client) or the mandatory client
  /// certificate request (server). The caller installs a verify function that calls `verify_peer`
  /// (the session's user pointer is the caller's).
  Result<void> configure_session(gnutls_session_t session) const;

  /// The pinned check for a session in handshake: 0 accepts, anything else refuses (the TLS layer
  /// then ends the handshake with a certificate alert).
  int verify_peer(gnutls_session_t session) const;

private:
  explicit PeerTls(TlsConfig config) : config_(std::move(config)) {}

  TlsConfig config_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;
};

/// The certificate chain a TLS session's peer presented (empty when none).
std::vector<Der> peer_certificates(gnutls_session_t session);

}  // namespace tw::transport::detail
