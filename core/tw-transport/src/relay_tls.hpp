#pragma once
// The OpenSSL side of a relay's TLS client settings.

#include <boost/asio/ssl/context.hpp>

#include "tw/transport/relay_target.hpp"

namespace tw::transport {

struct RelayTlsConfig::Impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

}  // namespace tw::transport
