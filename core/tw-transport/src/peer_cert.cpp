/*
 * Makes a self-signed Ed25519 certificate from a device key and accepts a peer by its public key
 * alone. The config functions build the certificate, wipe the private key document that came with
 * it, and keep the rest in one shared constant Impl. In a handshake the verifier lets GnuTLS parse
 * the peer's one certificate, then walks its DER a second time to compare the raw key encoding
 * byte for byte. Failures come back as values: an error when making, none or false when checking.
 */
#include "tw/transport/peer_cert.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>

#include "peer_cert_der.hpp"
#include "tw/common/encoding.hpp"
#include "tw/crypto/random.hpp"
#include "x509_objects.hpp"

namespace tw::transport {

namespace detail {

std::optional<Element> der_element(std::span<const std::uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t header = 2, length = in[1];
  if (length & 0x80) {
    // Long form: the low seven bits count the length octets that follow, so 0x82 0x01 0x2C means
    // 300 with a header of 4. A count of 0 is the indefinite form, which DER does not have.
    const std::size_t octets = length & 0x7F;
    if (octets == 0 || octets > 4 || in.size() < 2 + octets) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < octets; ++i) length = length << 8 | in[2 + i];
    header += octets;
  }
  // The header is known to fit by now, so the subtraction cannot wrap, while header + length could
  // where size_t has 32 bits.
  if (in.size() - header < length) return std::nullopt;
  return Element{in[0], in.first(header + length), in.subspan(header, length)};
}

std::optional<std::span<const std::uint8_t>> subject_public_key_info(std::span<const std::uint8_t> der) {
  auto cert = der_element(der);
  if (!cert || cert->tag != 0x30) return std::nullopt;
  auto tbs = der_element(cert->content);
  if (!tbs || tbs->tag != 0x30) return std::nullopt;
  auto rest = tbs->content;
  auto field = der_element(rest);
  // The version is optional in a certificate; when present it is stepped over so that the five
  // skips below start at the serial number either way.
  if (field && field->tag == 0xA0) {
    rest = rest.subspan(field->whole.size());
    field = der_element(rest);
  }
  // Every pass drops the current field and reads the next; the loop stops early with none in
  // `field` as soon as one does not parse.
  for (int i = 0; i < 5 && field; ++i) {  // serial, signature, issuer, validity, subject
    rest = rest.subspan(field->whole.size());
    field = der_element(rest);
  }
  if (!field || field->tag != 0x30) return std::nullopt;
  return field->whole;
}

}  // namespace detail

namespace {

using detail::subject_public_key_info;

using detail::X509Crt;
using detail::X509Key;

constexpr const char* kCommonName = "CN=Tarnwick device";
constexpr std::time_t kNotBefore = 1704067200;  // 2024-01-01 00:00:00 UTC
constexpr std::time_t kNotAfter = 4070908800;   // 2099-01-01 00:00:00 UTC
constexpr const char* kEd25519Oid = "1.3.101.112";

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

TlsIdentityError cert_error(int rv) { return {TlsIdentityError::Kind::certificate, gnutls_text(rv)}; }

// RFC 5958 OneAsymmetricKey v2 for Ed25519 (RFC 8410): the seed, then the public key.
Der pkcs8_document(const crypto::SigningKey& key) {
  static constexpr std::uint8_t kHead[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                           0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
  static constexpr std::uint8_t kPublicTag[] = {0x81, 0x21, 0x00};
  Der doc;
  // 16 + 32 + 3 + 32 = 83 bytes. Reserving them up front keeps the vector from growing, which
  // would leave a copy of the seed in freed memory that wipe cannot reach.
  doc.reserve(83);
  doc.insert(doc.end(), std::begin(kHead), std::end(kHead));
  doc.insert(doc.end(), key.seed().begin(), key.seed().end());
  doc.insert(doc.end(), std::begin(kPublicTag), std::end(kPublicTag));
  doc.insert(doc.end(), key.public_key().begin(), key.public_key().end());
  return doc;
}

void wipe(Der& d) {
  // Zeroed before clear(), since clear() drops the size and leaves the bytes in place;
  // sodium_memzero is not optimised away.
  sodium_memzero(d.data(), d.size());
  d.clear();
}

// Loads the PKCS#8 document as a GnuTLS key.
TlsResult<void> import_key(X509Key& k, const crypto::SigningKey& device_key) {
  int rv = gnutls_x509_privkey_init(&k.key);
  if (rv < 0) return std::unexpected(TlsIdentityError{TlsIdentityError::Kind::invalid_key, {}});
  // The seed and public key are exactly what the document carries.
  gnutls_datum_t x{const_cast<std::uint8_t*>(device_key.public_key().data()), 32};
  gnutls_datum_t seed{const_cast<std::uint8_t*>(device_key.seed().data()), 32};
  // An Ed25519 public key is a single value, so the y coordinate is null.
  rv = gnutls_x509_privkey_import_ecc_raw(k.key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &seed);
  if (rv < 0) return std::unexpected(TlsIdentityError{TlsIdentityError::Kind::invalid_key, {}});
  return {};
}

}  // namespace

std::string TlsIdentityError::text() const {
  switch (kind) {
    case Kind::invalid_key: return "invalid key material";
    case Kind::certificate: return "certificate error: " + detail;
    case Kind::tls: return "tls error: " + detail;
  }
  return detail;
}

TlsResult<PeerCertificate> make_peer_certificate(const crypto::SigningKey& device_key) {
  Der doc = pkcs8_document(device_key);
  X509Key key;
  if (auto r = import_key(key, device_key); !r) {
    wipe(doc);
    return std::unexpected(r.error());
  }
  // doc holds the seed, so the ways out of this function wipe it; failures after this point go
  // through finish.
  auto finish = [&](TlsIdentityError e) -> TlsResult<PeerCertificate> {
    wipe(doc);
    return std::unexpected(std::move(e));
  };

  X509Crt crt;
  int rv = gnutls_x509_crt_init(&crt.crt);
  if (rv < 0) return finish(cert_error(rv));
  std::uint8_t serial[16];
  if (!crypto::os_random(serial)) return finish({TlsIdentityError::Kind::certificate, "no random serial number"});
  serial[0] &= 0x7f;  // a positive INTEGER
  const char* dn_error = nullptr;
  // The first failing call ends the chain with its code in rv. Signing comes last because the
  // signature covers the fields set before it, and passing the certificate as its own issuer makes
  // it self-signed. Version 3 is needed for the alternative name, which is an extension.
  if ((rv = gnutls_x509_crt_set_version(crt.crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_dn(crt.crt, kCommonName, &dn_error)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.crt, kNotBefore)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.crt, kNotAfter)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, kPeerServerName.data(),
                                                 kPeerServerName.size(), GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.crt, key.key)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_UNKNOWN, 0)) < 0)
    return finish(cert_error(rv));

  gnutls_datum_t out{};
  if ((rv = gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &out)) < 0) return finish(cert_error(rv));
  PeerCertificate result;
  result.certificate.assign(out.data, out.data + out.size);
  gnutls_free(out.data);
  // The result carries a second copy of the private document, which the caller has to wipe, as
  // make_tls_config does.
  result.private_key = doc;
  wipe(doc);
  return result;
}

std::optional<crypto::Ed25519PublicKey> ed25519_key_from_cert(std::span<const std::uint8_t> der) {
  X509Crt crt;
  if (gnutls_x509_crt_init(&crt.crt) < 0) return std::nullopt;
  gnutls_datum_t in{const_cast<std::uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  if (gnutls_x509_crt_import(crt.crt, &in, GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  char oid[128];
  std::size_t oid_size = sizeof oid;
  if (gnutls_x509_crt_get_pk_oid(crt.crt, oid, &oid_size) < 0) return std::nullopt;
  if (std::string_view(oid) != kEd25519Oid) return std::nullopt;
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(crt.crt, &curve, &x, &y) < 0) return std::nullopt;
  std::optional<crypto::Ed25519PublicKey> key;
  // The size is tested before 32 bytes are copied. A wrong size leaves key empty instead of
  // returning, so both buffers from GnuTLS are freed on that path too.
  if (x.size == 32) {
    key.emplace();
    std::memcpy(key->data(), x.data, 32);
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  // The TLS library hands out 32 bytes also from a bit string with unused bits, or with
  // parameters after the algorithm: only the one encoding an Ed25519 key has (RFC 8410), the
  // algorithm without parameters and a bit string of exactly 256 bits, is a key.
  static constexpr std::uint8_t kSpkiHead[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  const auto spki = subject_public_key_info(der);
  // The size, 12 + 32 = 44, is compared first, so neither std::equal reads past the end of spki.
  if (!key || !spki || spki->size() != sizeof kSpkiHead + 32 ||
      !std::equal(std::begin(kSpkiHead), std::end(kSpkiHead), spki->begin()) ||
      !std::equal(key->begin(), key->end(), spki->begin() + sizeof kSpkiHead)) {
    return std::nullopt;
  }
  return key;
}

bool PinnedVerifier::accepts(std::span<const Der> chain) const {
  if (chain.size() != 1) return false;  // none at all, or intermediates
  const auto key = ed25519_key_from_cert(chain.front());
  if (!key) return false;
  return sodium_memcmp(key->data(), expected_.data(), expected_.size()) == 0;
}

std::span<const std::uint16_t> PinnedVerifier::signature_schemes() {
  static constexpr std::uint16_t kSchemes[] = {0x0807};
  return kSchemes;
}

// The algorithm is written out by hand here, so it has to change along with signature_schemes.
std::string PinnedVerifier::debug_text() const {
  return "PinnedVerifier { expected: " + common::hex_encode(expected_) + ", algs: [ed25519] }";
}

// Constant once made. The accessors below return references into it, which stay valid only as long
// as it lives.
struct TlsConfig::Impl {
  Role role;
  PinnedVerifier verifier;
  Der certificate;
  crypto::SigningKey device_key;
};

TlsConfig::Role TlsConfig::role() const noexcept { return impl_->role; }
const PinnedVerifier& TlsConfig::verifier() const noexcept { return impl_->verifier; }
const Der& TlsConfig::certificate() const noexcept { return impl_->certificate; }
const crypto::SigningKey& TlsConfig::device_key() const noexcept { return impl_->device_key; }

// A new certificate with a new random serial is made on every call; the peer still recognises it,
// because the pin is on the key.
TlsResult<TlsConfig> make_tls_config(TlsConfig::Role role, const crypto::SigningKey& device_key,
                                     const crypto::Ed25519PublicKey& expected) {
  auto cert = make_peer_certificate(device_key);
  if (!cert) return std::unexpected(cert.error());
  wipe(cert->private_key);  // the key itself stays, wiped with the settings
  return TlsConfig(std::make_shared<const TlsConfig::Impl>(
      TlsConfig::Impl{role, PinnedVerifier(expected), std::move(cert->certificate), device_key}));
}

// The client pins the host's key, the server below the viewer's; with the two mixed up, the
// verifier refuses the real peer.
TlsResult<TlsConfig> client_tls_config(const crypto::SigningKey& device_key,
                                       const crypto::Ed25519PublicKey& expected_host_key) {
  return make_tls_config(TlsConfig::Role::client, device_key, expected_host_key);
}

TlsResult<TlsConfig> server_tls_config(const crypto::SigningKey& device_key,
                                       const crypto::Ed25519PublicKey& expected_viewer_key) {
  return make_tls_config(TlsConfig::Role::server, device_key, expected_viewer_key);
}

}  // namespace tw::transport
