#include "platform/linux/udp_io.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tw::transport::udp_io {

SendResult send_to(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data) {
  for (;;) {
    const ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                               static_cast<socklen_t>(to.size()));
    if (n >= 0) return SendResult::sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::would_block;
    return SendResult::failed;
  }
}

Received recv_from(int fd, std::span<std::uint8_t> buffer) {
  Received r;
  for (;;) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      r.kind = Received::Kind::datagram;
      r.size = std::min(static_cast<std::size_t>(n), buffer.size());
      std::memcpy(r.from.data(), &from, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
      r.from.resize(len);
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.kind = Received::Kind::empty;
    } else if (errno == ECONNREFUSED || errno == ECONNRESET) {
      r.kind = Received::Kind::reset;  // an ICMP error for an earlier send
    } else {
      r.kind = Received::Kind::error;
      r.error = std::strerror(errno);
    }
    return r;
  }
}

}  // namespace tw::transport::udp_io
