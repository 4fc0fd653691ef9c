#pragma once
/// Measures the UDP round trip to each relay before a session, with the 9-byte relay probe.

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/clock.hpp"
#include "tw/proto/probe.hpp"

namespace tw::transport {

using RelayRtt = std::optional<std::chrono::nanoseconds>;

struct OutstandingProbe {
  proto::ProbeId id{};
  std::size_t target = 0;
  Clock::TimePoint sent;
};

/// Probes every IPv4 target three times (at 0, 100 and 200 ms) over `socket`, a UDP socket bound
/// to any IPv4 address and used for nothing else meanwhile, and returns each target's smallest
/// round trip, in target order; none for targets that did not answer within 900 ms and for IPv6
/// targets. Ends early once every target has answered, or 250 ms after the first answer.
boost::asio::awaitable<std::vector<RelayRtt>> measure_relay_rtts(
    boost::asio::ip::udp::socket& socket, std::span<const boost::asio::ip::udp::endpoint> targets);

/// Whether `datagram` from `sender` answers one of `outstanding`; if so the target's result takes
/// the round trip until `now` when it has none or a larger one.
bool match_relay_probe_reply(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& sender,
                             std::span<const boost::asio::ip::udp::endpoint> targets,
                             std::span<const OutstandingProbe> outstanding, std::vector<RelayRtt>& results,
                             Clock::TimePoint now);

}  // namespace tw::transport
