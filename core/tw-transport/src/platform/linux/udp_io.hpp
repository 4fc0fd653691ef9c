#pragma once
// Non-blocking datagram I/O on the session socket's descriptor. The path manager's task, the QUIC
// driver and the relay tasks may run on different threads; plain system calls on the descriptor
// are safe there where calls on one Asio socket object from several threads are not.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace tw::transport::udp_io {

enum class SendResult { sent, would_block, failed };

SendResult send_to(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data);

struct Received {
  enum class Kind { datagram, empty, reset, error };
  Kind kind = Kind::empty;
  std::size_t size = 0;
  boost::asio::ip::udp::endpoint from;
  std::string error;
};

Received recv_from(int fd, std::span<std::uint8_t> buffer);

}  // namespace tw::transport::udp_io
