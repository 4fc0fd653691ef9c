#pragma once
// The two PCs' ends of one session on loopback, set up as the engine sets them up: each end a
// `TransportSession` whose QUIC endpoint runs on its path socket, the path either the proven
// loopback candidate or the relay over UDP alone. For the benchmarks and tests that measure the
// path sessions really take.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tw/crypto/ed25519.hpp"
#include "tw/transport/session.hpp"

namespace tw::transport::testing {

inline const proto::SessionId kLoopbackSession{0x5E, 0x55, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};

/// How the two ends reach each other.
struct SessionRoute {
  /// Empty: directly, over the loopback candidate proven as a LAN path. Set: only through the
  /// relay at this UDP address (no direct path is tried).
  std::optional<boost::asio::ip::udp::endpoint> relay;
  std::string name() const { return relay ? "relay" : "direct"; }
};

/// One end's options: bound to 127.0.0.1, quiet diagnostics.
inline TransportOptions loopback_session_options(proto::Role role, std::shared_ptr<const crypto::SigningKey> own,
                                                 const crypto::Ed25519PublicKey& peer, const SessionRoute& route) {
  auto o = TransportOptions::make(std::move(own), role, kLoopbackSession, peer);
  o.bind = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  if (route.relay) {
    o.allow_direct = false;
    RelayTarget relay;
    relay.udp = *route.relay;
    relay.token = {0x62, 0x65, 0x6E, 0x63, 0x68};
    o.initial_relay = relay;
  } else {
    o.loopback_candidates = true;
  }
  o.diagnostic = [](std::string_view) {};
  o.on_path_event = [](const PathEvent&) {};
  return o;
}

/// The candidates handed to the other end: the loopback one alone, so that the path is the same on
/// every machine whatever its interfaces.
inline std::vector<boost::asio::ip::udp::endpoint> loopback_candidates_of(const TransportSession& session) {
  auto all = session.local_candidates();
  std::erase_if(all, [](const auto& e) { return !e.address().is_loopback(); });
  return all;
}

}  // namespace tw::transport::testing
