#pragma once
/// A stand-in for the service's relays: pairs the two PCs of a session by session id, forwards
/// relay data between them over UDP or TCP with TLS, answers hellos, pings and relay probes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/clock.hpp"
#include "tw/common/result.hpp"

namespace tw::relay {

/// Status codes this relay sends.
inline constexpr std::uint8_t kStatusBadToken = 1;
inline constexpr std::uint8_t kStatusNotRegistered = 2;

struct RelayConfig {
  boost::asio::ip::udp::endpoint udp{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  /// TCP with TLS is served when a certificate is given.
  boost::asio::ip::tcp::endpoint tcp{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  std::string cert_pem;  ///< certificate chain, leaf first
  std::string key_pem;
  /// Tokens accepted in hellos; empty accepts every token.
  std::vector<std::string> tokens;
  /// A registration not heard from for this long is forgotten, and a TCP connection that sent
  /// nothing for this long is closed (PCs ping every 500 ms).
  std::chrono::milliseconds idle_timeout{30'000};
  /// A TLS handshake not complete after this long closes its connection.
  std::chrono::milliseconds handshake_timeout{10'000};
  /// The time the idle rule reads.
  std::shared_ptr<const Clock> clock = SteadyClock::shared();
};

struct RelayCounters {
  std::uint64_t hellos = 0;
  std::uint64_t pings = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t probes = 0;
  std::uint64_t tcp_connections = 0;
  std::uint64_t sessions = 0;       ///< session ids with a registration now
  std::uint64_t accept_errors = 0;  ///< failed accepts (each followed by a pause)
};

class RelayServer {
public:
  struct Impl;
  /// Binds and starts serving on `executor` (which should be a single thread or a strand).
  static Result<std::shared_ptr<RelayServer>> start(boost::asio::any_io_executor executor, RelayConfig config);
  ~RelayServer();

  boost::asio::ip::udp::endpoint udp_endpoint() const;
  /// The TCP address; port 0 when TCP is not served.
  boost::asio::ip::tcp::endpoint tcp_endpoint() const;

  /// A silent relay receives but neither answers nor forwards (tests of failover).
  void set_silent(bool silent);
  /// Drops every UDP datagram, as a network that blocks UDP would; TCP still works.
  void set_udp_blocked(bool blocked);
  /// Closes each TCP connection right after reading its hello, unanswered, as a relay that drops
  /// its peers would.
  void set_tcp_hang_up(bool hang_up);
  /// Sends a relay status with `code` to every peer registered over TCP and closes them.
  void fail_tcp_peers(std::uint8_t code);
  RelayCounters counters() const;
  /// Stops serving and closes every socket.
  void stop();

  explicit RelayServer(std::shared_ptr<Impl> impl);

private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tw::relay
