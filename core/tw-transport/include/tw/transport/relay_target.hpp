#pragma once
/// The relays that can carry a session, as the path manager uses them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/result.hpp"

namespace tw::transport {

/// TLS client settings for one relay: trusted roots and the library's standard protocol versions,
/// groups and cipher suites. The relay's certificate is always verified, with its host name.
class RelayTlsConfig {
public:
  struct Impl;
  /// Roots: the system's store of public roots, plus `extra_roots_pem` (PEM
  /// certificates; a test authority, for example). Fails on unreadable extra roots.
  static Result<std::shared_ptr<const RelayTlsConfig>> make(const std::string& extra_roots_pem = {});
  explicit RelayTlsConfig(std::unique_ptr<Impl> impl);
  ~RelayTlsConfig();
  Impl& impl() const { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

/// The relay over TCP with TLS: host name (for TLS), TCP address and TLS settings.
struct TcpRelayTarget {
  std::string host;
  boost::asio::ip::tcp::endpoint address;
  std::shared_ptr<const RelayTlsConfig> tls;
};

/// One relay of the session.
struct RelayTarget {
  std::vector<std::uint8_t> token;
  std::optional<TcpRelayTarget> tcp;
  boost::asio::ip::udp::endpoint udp;
};

/// How relay targets are made: TLS roots trusted besides the public ones (tests).
struct RelayTargetOptions {
  std::string extra_roots_pem;
};

}  // namespace tw::transport
