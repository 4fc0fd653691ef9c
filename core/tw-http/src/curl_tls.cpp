#include "curl_tls.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

namespace tw::http::detail {

struct ExtraRoots::Certs {
  std::vector<X509*> list;
  ~Certs() {
    for (X509* c : list) X509_free(c);
  }
};

ExtraRoots::ExtraRoots(std::unique_ptr<Certs> certs) : certs_(std::move(certs)) {}
ExtraRoots::~ExtraRoots() = default;

Result<std::shared_ptr<const ExtraRoots>> ExtraRoots::parse(const std::string& pem) {
  auto certs = std::make_unique<Certs>();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("bad root certificates");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs->list.push_back(cert);
  BIO_free(bio);
  if (certs->list.empty()) return fail("bad root certificates");
  return std::shared_ptr<const ExtraRoots>(new ExtraRoots(std::move(certs)));
}

// Runs before each TLS handshake, after libcurl has loaded the system's roots into the store.
CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* userp) {
  const auto* roots = static_cast<const ExtraRoots*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* cert : roots->certs_->list) {
    // libcurl keeps the store between connections of one multi handle, that is of one client,
    // whose transfers all trust the same roots; a certificate already there is refused as a
    // duplicate, which is fine.
    X509_STORE_add_cert(store, cert);
  }
  return CURLE_OK;
}

Result<void> apply_tls(CURL* easy, const ExtraRoots* roots) {
  CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The system's roots from its bundle file alone: libcurl then keeps the parsed store between
  // connections instead of reading the whole bundle for every handshake (tens of milliseconds).
  if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
  if (rc == CURLE_OK && roots) {
    rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, roots);
  }
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return {};
}

Result<void> ensure_curl_ready() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return {};
}

}  // namespace tw::http::detail
