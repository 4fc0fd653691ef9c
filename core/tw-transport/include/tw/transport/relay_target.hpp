#pragma once
/// The relays that can carry a session, as the path manager uses them, and how the engine makes
/// them from the service's relay records.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/result.hpp"
#include "tw/transport/relay_info.hpp"

namespace tw::transport {

/// TLS client settings for one relay: trusted roots and the library's standard protocol versions,
/// groups and cipher suites. The relay's certificate is always verified, with its host name.
class RelayTlsConfig {
public:
  struct Impl;
  /// Roots: the system's public roots plus the built-in list, plus `extra_roots_pem` (PEM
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

/// The relay's first IPv4 address for its UDP port (none: no target) and, when it has a TCP port
/// and an IPv4 address for it, the relay over TCP with TLS settings made for it. Blocks on the
/// system's resolver.
std::optional<RelayTarget> relay_target_from_info(const RelayInfo& info, const RelayTargetOptions& options);

/// One target per relay, in order; relays without an IPv4 UDP address are left out.
std::vector<RelayTarget> build_relay_targets(std::span<const RelayInfo> relays, const RelayTargetOptions& options);

}  // namespace tw::transport
