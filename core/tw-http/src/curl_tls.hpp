#pragma once
// The one TLS set-up of every libcurl transfer in the tree: peer and host verification on, the
// system's roots, and the extra roots of the settings added to each connection's store.

#include <curl/curl.h>

#include <memory>
#include <string>

#include "tw/common/result.hpp"
#include "tw/http/client.hpp"

namespace tw::http::detail {

/// The extra roots, parsed once; shared by every transfer of a client.
class ExtraRoots {
public:
  /// Fails with "bad root certificates" when the PEM text holds no readable certificate.
  static Result<std::shared_ptr<const ExtraRoots>> parse(const std::string& pem);
  ~ExtraRoots();
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;

  struct Certs;

private:
  explicit ExtraRoots(std::unique_ptr<Certs> certs);
  friend CURLcode add_extra_roots(CURL*, void*, void*);
  std::unique_ptr<Certs> certs_;
};

/// Sets the TLS options of `easy`; `roots` (may be null) must outlive the transfer.
Result<void> apply_tls(CURL* easy, const ExtraRoots* roots);

/// libcurl, initialised once for the process.
Result<void> ensure_curl_ready();

}  // namespace tw::http::detail
