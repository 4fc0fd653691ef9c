#include "tw/transport/relay_target.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "relay_tls.hpp"

namespace tw::transport {

namespace asio = boost::asio;

namespace {

std::string ssl_error_text() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "tls error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Every certificate of `pem` into `store`; text that holds none, or a block that does not read,
// is refused.
Result<void> add_roots(X509_STORE* store, const std::string& pem) {
  if (pem.empty()) return {};
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return fail("bad root certificates: " + ssl_error_text());
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    const bool ok = X509_STORE_add_cert(store, cert) == 1;
    X509_free(cert);
    if (!ok) break;
    ++added;
  }
  BIO_free(bio);
  const unsigned long last = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  if (added == 0 || (last != 0 && !clean_end)) {
    std::string why = (last != 0 && !clean_end) ? ssl_error_text() : std::string("no certificate");
    ERR_clear_error();
    return fail("bad root certificates: " + why);
  }
  ERR_clear_error();
  return {};
}

// Loading the system's roots costs about 20 ms, so each root set (the public roots, plus one
// per distinct extra list) is built once per process and shared by every relay's settings.
// X509_STORE is reference-counted and safe to share between contexts and threads.
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

Result<X509_STORE*> shared_root_store(const std::string& extra_roots_pem) {
  static std::mutex mutex;
  static std::map<std::string, StorePtr, std::less<>> stores;
  std::lock_guard lock(mutex);
  if (auto it = stores.find(extra_roots_pem); it != stores.end()) return it->second.get();
  StorePtr store(X509_STORE_new());
  if (!store) return fail(ssl_error_text());
  // The public roots are the system's store (ca-certificates): on Linux it stands where a list
  // compiled into the program would. A machine without a readable store still has the extra roots.
  (void)X509_STORE_set_default_paths(store.get());
  ERR_clear_error();
  if (auto added = add_roots(store.get(), extra_roots_pem); !added) return fail(added.error());
  return stores.emplace(extra_roots_pem, std::move(store)).first->second.get();
}
}  // namespace

RelayTlsConfig::RelayTlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayTlsConfig::~RelayTlsConfig() = default;

Result<std::shared_ptr<const RelayTlsConfig>> RelayTlsConfig::make(const std::string& extra_roots_pem) {
  auto store = shared_root_store(extra_roots_pem);
  if (!store) return fail(store.error());
  auto impl = std::make_unique<Impl>();
  auto& ctx = impl->context;
  SSL_CTX_set1_cert_store(ctx.native_handle(), *store);
  boost::system::error_code ec;
  ctx.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return fail(ssl_error_text());
  return std::make_shared<const RelayTlsConfig>(std::move(impl));
}

}  // namespace tw::transport
