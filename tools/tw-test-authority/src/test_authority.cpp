/*
 * Builds a throwaway two-level certificate chain in memory and hands it back as PEM text. A
 * self-signed authority is made first, then a server certificate that takes its issuer name and
 * key identifier from it and is signed with its key. Each certificate is filled in, given its
 * extensions and signed last, because the signature covers everything before it. The authority's
 * private key is not returned and is freed on exit, so nothing more can be issued under it.
 */
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "tw/test_authority/test_authority.hpp"

namespace tw::test_authority {

namespace {

// The free function is a template argument, so the deleter holds no state and the unique_ptr stays
// pointer-sized.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Key new_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context lets values such as "hash" and "keyid:always" read the subject's key and the
  // issuer's identifier, so both must already be set.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it succeeded.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Both offsets count from now; the hour in the past tolerates a client whose clock runs slow.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself, as a root does.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  (void)issuer_key;
  return cert;
}

std::string pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher writes the key unencrypted.
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<TestAuthority> make_test_authority(const std::vector<std::string>& dns_names,
                                          const std::vector<std::string>& ip_addresses) {
  Key ca_key = new_key();
  Key leaf_key = new_key();
  if (!ca_key || !leaf_key) return fail("key generation failed");

  Cert ca = new_cert(ca_key.get(), "tarnwick test authority", nullptr, nullptr, 1);
  if (!add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail("could not make the test authority");
  }

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& a : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + a;
  Cert leaf = new_cert(leaf_key.get(), dns_names.empty() ? "server" : dns_names.front(), ca.get(), ca_key.get(), 2);
  if (!add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !add_ext(leaf.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail("could not issue the server certificate");
  }
  return TestAuthority{pem_of(ca.get()), pem_of(leaf.get()), pem_of(leaf_key.get())};
}

}  // namespace tw::test_authority
