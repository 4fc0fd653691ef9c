#pragma once
/// This PC's candidate addresses for a session: its interface addresses with the session socket's
/// port, in ascending address order without duplicates.

#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace tw::nat {

using Endpoint = boost::asio::ip::udp::endpoint;

/// Every usable interface address paired with `port`; loopback addresses only when `loopback`.
/// An interface list that cannot be read gives no candidates.
std::vector<Endpoint> local_candidates(std::uint16_t port, bool loopback);

/// The filter, order and de-duplication of `local_candidates` over a given address list.
std::vector<Endpoint> candidates_from_addresses(std::span<const boost::asio::ip::address> addresses, std::uint16_t port,
                                                bool loopback);

/// Every address of every interface, in the system's order; empty when the list cannot be read.
std::vector<boost::asio::ip::address> interface_addresses();

/// Whether TW_LOOPBACK_CANDIDATES is present in the environment (any value); read once at start-up.
bool loopback_candidates_from_env();

/// False for private, shared and link-local ranges (10/8, 172.16/12, 192.168/16, 169.254/16,
/// 100.64/10, fc00::/7, fe80::/10); true for everything else, loopback included.
bool is_public_address(const boost::asio::ip::address& ip);

/// Socket-address order: IPv4 before IPv6, then address bytes, then port.
bool endpoint_less(const Endpoint& a, const Endpoint& b);

}  // namespace tw::nat
