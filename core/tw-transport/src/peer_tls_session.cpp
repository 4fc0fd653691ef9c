/*
 * Turns one TlsConfig into GnuTLS credentials and priorities and lends them to the sessions of an
 * endpoint. make builds both once; configure_session then applies them to a session before its
 * handshake, and verify_peer decides during the handshake by handing the peer's chain to the
 * pinned verifier. GnuTLS keeps a pointer to the credentials, not a copy, so a PeerTls must
 * outlive the sessions it configured.
 */
#include "peer_tls_session.hpp"

#include <gnutls/x509.h>

#include <string>

#include "x509_objects.hpp"

namespace tw::transport::detail {
namespace {

// TLS 1.3 alone, Ed25519 handshake signatures alone, and only suites QUIC can protect packets with.
// Compatibility mode sends a fake change-cipher-spec record, which QUIC forbids.
constexpr const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

std::unexpected<Error> tls_error(int rv) { return fail(std::string("tls error: ") + gnutls_strerror(rv)); }

}  // namespace

Result<std::shared_ptr<const PeerTls>> PeerTls::make(const TlsConfig& config) {
  // Owned from the start, so an early return lets the destructor free whatever was allocated up to
  // then; it skips handles that are still null.
  std::shared_ptr<PeerTls> tls(new PeerTls(config));
  int rv = gnutls_priority_init2(&tls->priorities_, kPriorities, nullptr, 0);
  if (rv < 0) return tls_error(rv);
  if ((rv = gnutls_certificate_allocate_credentials(&tls->credentials_)) < 0) return tls_error(rv);

  // The key from its seed and public half, exactly what the certificate was made from.
  const crypto::SigningKey& device_key = config.device_key();
  X509Key key;
  gnutls_datum_t x{const_cast<std::uint8_t*>(device_key.public_key().data()), 32};
  gnutls_datum_t seed{const_cast<std::uint8_t*>(device_key.seed().data()), 32};
  if (gnutls_x509_privkey_init(&key.key) < 0 ||
      gnutls_x509_privkey_import_ecc_raw(key.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &seed) < 0)
    return fail("invalid key material");

  X509Crt crt;
  const Der& certificate = config.certificate();
  gnutls_datum_t der{const_cast<std::uint8_t*>(certificate.data()), static_cast<unsigned>(certificate.size())};
  if ((rv = gnutls_x509_crt_init(&crt.crt)) < 0 ||
      (rv = gnutls_x509_crt_import(crt.crt, &der, GNUTLS_X509_FMT_DER)) < 0)
    return tls_error(rv);
  // A chain of one certificate, the length PinnedVerifier::accepts demands of the other side.
  if ((rv = gnutls_certificate_set_x509_key(tls->credentials_, &crt.crt, 1, key.key)) < 0) return tls_error(rv);
  return tls;
}

PeerTls::~PeerTls() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (priorities_) gnutls_priority_deinit(priorities_);
}

Result<void> PeerTls::configure_session(gnutls_session_t session) const {
  int rv = gnutls_priority_set(session, priorities_);
  if (rv < 0) return tls_error(rv);
  if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_)) < 0) return tls_error(rv);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  // Mandatory: without a common protocol the handshake fails instead of going on without one.
  if ((rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0) return tls_error(rv);
  if (role() == TlsConfig::Role::client) {
    // The same name that make_peer_certificate puts into the certificate.
    if ((rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, kPeerServerName.data(), kPeerServerName.size())) < 0)
      return tls_error(rv);
  } else {
    // A TLS client sends its certificate when asked; without the request the chain would be empty
    // and verify_peer would refuse it.
    gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
  }
  return {};
}

int PeerTls::verify_peer(gnutls_session_t session) const {
  const auto chain = peer_certificates(session);
  return config_.verifier().accepts(chain) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
}

std::vector<Der> peer_certificates(gnutls_session_t session) {
  std::vector<Der> chain;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) return chain;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  // The certificates are copied because the list belongs to the session. A null list gives an
  // empty chain, which the verifier refuses.
  for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  return chain;
}

}  // namespace tw::transport::detail
