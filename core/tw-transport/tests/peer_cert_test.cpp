/*
 * Tests how an Ed25519 signing key becomes a peer certificate, how the key is read back from DER,
 * and how a verifier pinned to one public key judges a chain. The rule expected throughout is that
 * identity rests on the key: name, subject and validity may differ, while another key, malformed
 * input or a chain that is not exactly one certificate is refused. Certificates with other fields
 * or key types come from self_signed, which signs with a key that generated_cert or ed25519_cert
 * creates and frees around the call.
 */
#include "tw/transport/peer_cert.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tw::transport {
namespace {

using crypto::SigningKey;

// The same fill byte gives the same key on each call, so a test can call key_from(7) again instead
// of keeping the first result.
SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return SigningKey::from_seed(seed);
}

// A self-signed certificate over any GnuTLS key, with chosen names and validity.
Der self_signed(gnutls_x509_privkey_t key, const char* dn, const char* dns, std::time_t from, std::time_t to) {
  gnutls_x509_crt_t crt;
  // The checks in these helpers are EXPECT because a gtest ASSERT returns without a value, which a
  // function returning Der cannot do.
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  const std::uint8_t serial[] = {1};
  // X.509 allows extensions only from version 3, and the subject alternative name below is one.
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_serial(crt, serial, 1);
  EXPECT_EQ(gnutls_x509_crt_set_dn(crt, dn, nullptr), 0);
  gnutls_x509_crt_set_activation_time(crt, from);
  gnutls_x509_crt_set_expiration_time(crt, to);
  gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns, std::strlen(dns), GNUTLS_FSAN_SET);
  EXPECT_EQ(gnutls_x509_crt_set_key(crt, key), 0);
  // Signing comes last because the signature covers the fields and key set above. Passing crt as
  // its own issuer makes it self-signed, and GNUTLS_DIG_UNKNOWN leaves the digest to GnuTLS, so
  // one call serves RSA, ECDSA and EdDSA keys.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_UNKNOWN, 0), 0);
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
  // GnuTLS allocated out.data, so the bytes are copied before gnutls_free releases them.
  Der der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  return der;
}

// Makes a fresh random key on each call. The DNS name and validity equal those expected of
// make_peer_certificate, so a refusal does not stem from them. For ECDSA, bits carries the curve,
// packed by GNUTLS_CURVE_TO_BITS.
Der generated_cert(gnutls_pk_algorithm_t algo, unsigned bits) {
  gnutls_x509_privkey_t key;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, algo, bits, 0), 0);
  Der der = self_signed(key, "CN=other", "tarnwick.peer", 1704067200, 4070908800);
  gnutls_x509_privkey_deinit(key);
  return der;
}

Der ed25519_cert(const SigningKey& k, const char* dn, const char* dns, std::time_t from, std::time_t to) {
  gnutls_x509_privkey_t key;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  gnutls_datum_t x{const_cast<std::uint8_t*>(k.public_key().data()), 32};
  gnutls_datum_t s{const_cast<std::uint8_t*>(k.seed().data()), 32};
  // An Ed25519 public key is a single 32-byte value, so it goes in as x and y stays null; the seed
  // is the private part.
  EXPECT_EQ(gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &s), 0);
  Der der = self_signed(key, dn, dns, from, to);
  gnutls_x509_privkey_deinit(key);
  return der;
}

TEST(PeerCertificate, CarriesTheSigningKeyAndFixedFields) {
  const SigningKey a = key_from(1), b = key_from(2);
  auto ca1 = make_peer_certificate(a), ca2 = make_peer_certificate(a), cb = make_peer_certificate(b);
  ASSERT_TRUE(ca1 && ca2 && cb);
  EXPECT_EQ(ed25519_key_from_cert(ca1->certificate), a.public_key());
  EXPECT_EQ(ed25519_key_from_cert(ca2->certificate), a.public_key());
  EXPECT_EQ(ed25519_key_from_cert(cb->certificate), b.public_key());
  EXPECT_NE(ca1->certificate, cb->certificate);

  // PKCS#8 v2: seed, then the public key at the end.
  ASSERT_EQ(ca1->private_key.size(), 83u);
  // The size check above must stop the test first: end() - 32 is byte 51 of 83, and would fall
  // before the buffer if the key were shorter than 32 bytes.
  EXPECT_TRUE(std::equal(a.public_key().begin(), a.public_key().end(), ca1->private_key.end() - 32));

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  gnutls_datum_t in{ca1->certificate.data(), static_cast<unsigned>(ca1->certificate.size())};
  ASSERT_EQ(gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_DER), 0);
  EXPECT_EQ(gnutls_x509_crt_get_version(crt), 3);
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 1704067200);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 4070908800);
  char name[64];
  std::size_t size = sizeof name;
  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, name, &size, &critical), GNUTLS_SAN_DNSNAME);
  EXPECT_STREQ(name, "tarnwick.peer");
  // The call before overwrote size with the length of the name, so it is reset to the buffer size.
  // Otherwise a second name could fail merely for lack of room and look absent.
  size = sizeof name;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, name, &size, &critical), 0) << "exactly one name";
  EXPECT_EQ(gnutls_x509_crt_check_issuer(crt, crt), 1);
  unsigned status = 0;
  // The certificate serves as its own trusted issuer. Time checks are off so that the machine's
  // clock cannot change the outcome. A return of 0 says only that the check ran; the verdict is in
  // status.
  EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, GNUTLS_VERIFY_DISABLE_TIME_CHECKS, &status), 0);
  EXPECT_EQ(status, 0u) << "self-signed by the device key";
  gnutls_x509_crt_deinit(crt);
}

TEST(PeerCertificate, KeyExtractionRefusesOtherKeysAndGarbage) {
  EXPECT_FALSE(
      ed25519_key_from_cert(generated_cert(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1))));
  EXPECT_FALSE(ed25519_key_from_cert(generated_cert(GNUTLS_PK_RSA, 2048)));
  // Ed448 is also an EdDSA key, so matching the signature family alone would not be enough to
  // refuse it.
  EXPECT_FALSE(ed25519_key_from_cert(generated_cert(GNUTLS_PK_EDDSA_ED448, 456)));
  // The key's bit string must be exactly 256 bits: one that says 4 of its bits are unused
  // still parses, and is no key.
  const auto own = make_peer_certificate(key_from(7)).value().certificate;
  // The untouched certificate must yield its key first, so that the refusals below can be put down
  // to the one edited byte.
  ASSERT_EQ(ed25519_key_from_cert(own), key_from(7).public_key());
  static constexpr std::uint8_t kBits[] = {0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  auto unused_bits = own;
  const auto at = std::search(unused_bits.begin(), unused_bits.end(), std::begin(kBits), std::end(kBits));
  ASSERT_NE(at, unused_bits.end());
  // Overwrites the last of the six matched bytes in place, so no length in the DER changes.
  at[5] = 0x04;
  EXPECT_FALSE(ed25519_key_from_cert(unused_bits));
  EXPECT_FALSE(PinnedVerifier(key_from(7).public_key()).accepts(std::vector<Der>{unused_bits}));
  EXPECT_FALSE(ed25519_key_from_cert(Der{0x30, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_FALSE(ed25519_key_from_cert(Der{}));
}

TEST(PinnedVerifier, AcceptsOnlyTheExpectedKeyAlone) {
  const SigningKey pinned = key_from(7), other = key_from(8);
  const Der good = make_peer_certificate(pinned)->certificate;
  const Der intermediate = make_peer_certificate(other)->certificate;
  // Each row pairs a chain with the expected verdict. In the two-certificate row the pinned key
  // comes first and the chain is still refused, so a match on the first entry is not sufficient.
  struct Case {
    const char* what;
    std::vector<Der> chain;
    bool accepted;
  } cases[] = {
      {"the pinned key", {good}, true},
      {"pinned key, another name and subject",
       {ed25519_cert(pinned, "CN=x", "example.invalid", 1704067200, 4070908800)},
       true},
      {"pinned key, expired long ago", {ed25519_cert(pinned, "CN=y", "tarnwick.peer", 1000, 2000)}, true},
      {"another Ed25519 key", {intermediate}, false},
      {"an ECDSA certificate",
       {generated_cert(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1))},
       false},
      {"an RSA certificate", {generated_cert(GNUTLS_PK_RSA, 2048)}, false},
      {"the pinned key plus an intermediate", {good, intermediate}, false},
      {"no certificate", {}, false},
      {"garbage", {Der{1, 2, 3}}, false},
  };
  const PinnedVerifier verifier(pinned.public_key());
  for (const auto& c : cases) EXPECT_EQ(verifier.accepts(c.chain), c.accepted) << c.what;
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // key's printed form open.
  EXPECT_EQ(verifier.debug_text().rfind("PinnedVerifier { expected: ", 0), 0u);
}

TEST(TlsIdentityError, Texts) {
  EXPECT_EQ((TlsIdentityError{TlsIdentityError::Kind::invalid_key, ""}.text()), "invalid key material");
  EXPECT_EQ((TlsIdentityError{TlsIdentityError::Kind::certificate, "x"}.text()), "certificate error: x");
  EXPECT_EQ((TlsIdentityError{TlsIdentityError::Kind::tls, "y"}.text()), "tls error: y");
}

}  // namespace
}  // namespace tw::transport
