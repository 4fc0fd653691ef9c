#pragma once
/// The socket interface the QUIC endpoint sends and receives through. The endpoint never touches
/// the network itself: the path socket maps the one virtual peer address onto the active path, and
/// a plain UDP socket implements the same interface for direct use and tests.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/common/result.hpp"

namespace tw::transport {

/// The only peer address the QUIC layer ever sees.
inline const boost::asio::ip::udp::endpoint kVirtualPeer{boost::asio::ip::make_address_v4("100.127.255.254"), 4433};

class PacketSocket {
public:
  virtual ~PacketSocket() = default;

  /// Sends one QUIC datagram towards the peer without waiting. False only when nothing was sent
  /// and at least one send would have blocked; a datagram with nowhere to go counts as sent (lost).
  virtual bool try_send(std::span<const std::uint8_t> datagram) = 0;

  /// Sends datagrams laid end to end in `data`, each `segment` bytes long except a shorter last
  /// one, in as few system calls as the socket can. Returns how many went out; fewer than all
  /// only when a send would block. By default they go one by one through `try_send`.
  virtual std::size_t try_send_batch(std::span<const std::uint8_t> data, std::size_t segment) {
    std::size_t sent = 0;
    for (std::size_t off = 0; off < data.size(); off += segment, ++sent)
      if (!try_send(data.subspan(off, std::min(segment, data.size() - off)))) break;
    return sent;
  }

  /// Delivers at most one QUIC datagram without waiting: its length (cut to the buffer), nothing
  /// when no datagram is ready, or a receive error other than a connection reset.
  virtual Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) = 0;

  /// Like `try_recv`, but the datagram may stay where the socket received it, saving a copy per
  /// datagram: the span is valid until the next call on this socket. By default it is received
  /// into `scratch`.
  virtual Result<std::optional<std::span<const std::uint8_t>>> try_recv_view(std::span<std::uint8_t> scratch) {
    auto r = try_recv(scratch);
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::optional<std::span<const std::uint8_t>>{};
    return std::optional<std::span<const std::uint8_t>>{scratch.first(**r)};
  }

  /// Completes when `try_recv` may deliver a datagram (it may still find none). Cancellable through
  /// the awaiting coroutine's cancellation slot.
  virtual boost::asio::awaitable<void> wait_readable() = 0;

  /// Completes when `try_send` may succeed again. Cancellable like `wait_readable`.
  virtual boost::asio::awaitable<void> wait_writable() = 0;

  /// The UDP socket's local address.
  virtual Result<boost::asio::ip::udp::endpoint> local_addr() const = 0;
};

}  // namespace tw::transport
