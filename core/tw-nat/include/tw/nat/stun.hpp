#pragma once
/// The STUN Binding client (RFC 5389) that finds the public address and port under which a STUN
/// server sees the session's own UDP socket.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/result.hpp"

namespace tw::nat {

using Endpoint = boost::asio::ip::udp::endpoint;
using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;

struct StunRequest {
  std::array<std::uint8_t, 20> bytes{};
  TransactionId transaction_id{};
};

/// A Binding request without attributes and with a fresh random transaction id.
Result<StunRequest> stun_binding_request();

/// The mapped address of a Binding success response to `transaction_id` (XOR-MAPPED-ADDRESS when
/// present, else the last MAPPED-ADDRESS), or nothing.
std::optional<Endpoint> parse_stun_response(std::span<const std::uint8_t> datagram,
                                            const TransactionId& transaction_id);

/// The address of an XOR-MAPPED-ADDRESS value, or nothing.
std::optional<Endpoint> decode_xor_mapped_address(std::span<const std::uint8_t> value,
                                                  const TransactionId& transaction_id);

/// Retransmission of one server's request: first after `first_interval`, then doubling, until
/// `give_up` after the first send.
struct StunTiming {
  std::chrono::milliseconds first_interval{100};
  std::chrono::milliseconds give_up{2000};
};

/// Asks each server in turn over `socket` and appends the first reflexive address found to
/// `candidates` unless it is already there. Never fails: silent or unusable servers are skipped.
/// The socket must be open and used by nothing else meanwhile.
boost::asio::awaitable<void> gather_stun_candidate(boost::asio::ip::udp::socket& socket,
                                                   std::span<const Endpoint> servers, std::vector<Endpoint>& candidates,
                                                   StunTiming timing);
/// With the default timing. An overload rather than a default argument: an aggregate default
/// would be built inside the caller's `co_await`, which GCC 12 destroys twice.
inline boost::asio::awaitable<void> gather_stun_candidate(boost::asio::ip::udp::socket& socket,
                                                          std::span<const Endpoint> servers,
                                                          std::vector<Endpoint>& candidates) {
  return gather_stun_candidate(socket, servers, candidates, StunTiming{});
}

/// The STUN servers of a session record: each "host:port" text resolved by a name lookup, the
/// first IPv4 address kept; texts that do not resolve to IPv4 are left out, the order is kept.
std::vector<Endpoint> resolve_stun_servers(std::span<const std::string> texts);

/// The first IPv4 address of `host` with `port`, or nothing. Blocks on the system's resolver.
std::optional<Endpoint> resolve_ipv4(const std::string& host, std::uint16_t port);

}  // namespace tw::nat
