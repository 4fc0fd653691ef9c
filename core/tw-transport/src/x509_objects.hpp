#pragma once
// Owners of GnuTLS's X.509 key and certificate objects, for the certificate code and the TLS
// session set-up of this library.

#include <gnutls/x509.h>

namespace tw::transport::detail {

struct X509Key {
  gnutls_x509_privkey_t key = nullptr;
  X509Key() = default;
  X509Key(const X509Key&) = delete;
  X509Key& operator=(const X509Key&) = delete;
  ~X509Key() {
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

struct X509Crt {
  gnutls_x509_crt_t crt = nullptr;
  X509Crt() = default;
  X509Crt(const X509Crt&) = delete;
  X509Crt& operator=(const X509Crt&) = delete;
  ~X509Crt() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

}  // namespace tw::transport::detail
