#include "tw/transport/udp_packet_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/common/os_error.hpp"

namespace tw::transport {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

constexpr int kSocketBuffer = 8 << 20;
constexpr unsigned kBatch = 16;
// A slot holds one received datagram, or several coalesced by receive offload.
constexpr std::size_t kSlot = 65536;

// Large kernel buffers keep bursts of a fast sender from being dropped on loopback. The forced form
// needs privileges; without them the kernel's cap applies.
void enlarge_buffers(int fd) {
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
}

udp::endpoint to_endpoint(const sockaddr_storage& ss) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &ss, ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return ep;
}

}  // namespace

struct UdpPacketSocket::Impl {
  // The slots are left unfilled: the kernel writes them before anything reads them.
  explicit Impl(udp::socket s) : socket(std::move(s)), slots(new std::uint8_t[kBatch * kSlot]) {}
  udp::socket socket;
  std::optional<udp::endpoint> peer;
  bool gso = true;
  // Datagrams read by one recvmmsg call and not yet delivered: slot `next`, from `offset`, in
  // pieces of `segments[next]` bytes (receive offload joins datagrams of one size).
  std::unique_ptr<std::uint8_t[]> slots;
  std::array<std::size_t, kBatch> lengths{};
  std::array<std::size_t, kBatch> segments{};
  std::array<sockaddr_storage, kBatch> senders{};
  std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kBatch> controls{};
  unsigned next = 0, count = 0;
  std::size_t offset = 0;
  // The last read found the queue empty (it returned fewer messages than it had room for):
  // reading again at once would only find that out once more. Skips one read; a caller that
  // waits has the reactor look at the socket again.
  bool drained = false;

  std::uint8_t* slot(unsigned i) { return slots.get() + i * kSlot; }

  // Refills the batch; false when nothing is waiting.
  Result<bool> refill() {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {slot(i), kSlot};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &senders[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_control = controls[i].data();
      msgs[i].msg_hdr.msg_controllen = controls[i].size();
    }
    for (;;) {
      const int n = ::recvmmsg(socket.native_handle(), msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n >= 0) {
        for (int i = 0; i < n; ++i) {
          lengths[i] = msgs[i].msg_len;
          segments[i] = lengths[i];
          for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
            if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
              int size = 0;
              std::memcpy(&size, CMSG_DATA(c), sizeof size);
              if (size > 0) segments[i] = static_cast<std::size_t>(size);
            }
          }
        }
        next = 0;
        offset = 0;
        count = static_cast<unsigned>(n);
        drained = n < static_cast<int>(kBatch);
        return n > 0;
      }
      if (errno == EINTR || errno == ECONNREFUSED) continue;  // an ICMP error from an earlier send
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return std::unexpected(common::os_error(errno, "recvmmsg"));
    }
  }
};

UdpPacketSocket::UdpPacketSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpPacketSocket::~UdpPacketSocket() = default;

Result<std::shared_ptr<UdpPacketSocket>> UdpPacketSocket::bind(asio::any_io_executor executor,
                                                               const udp::endpoint& local) {
  boost::system::error_code ec;
  udp::socket socket(executor);
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return fail(Error(ec.message()).context("bind udp"));
  enlarge_buffers(socket.native_handle());
  const int on = 1;
  ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);  // best effort
  return std::make_shared<UdpPacketSocket>(std::make_unique<Impl>(std::move(socket)));
}

void UdpPacketSocket::set_peer(const udp::endpoint& peer) { impl_->peer = peer; }
std::optional<udp::endpoint> UdpPacketSocket::peer() const { return impl_->peer; }

bool UdpPacketSocket::try_send(std::span<const std::uint8_t> datagram) {
  if (!impl_->peer || !impl_->socket.is_open()) return true;  // nowhere to send: lost
  const auto& peer = *impl_->peer;
  for (;;) {
    const ssize_t n = ::sendto(impl_->socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                               peer.data(), static_cast<socklen_t>(peer.size()));
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return false;
    return true;  // any other failure loses the datagram; QUIC recovers
  }
}

std::size_t UdpPacketSocket::try_send_batch(std::span<const std::uint8_t> data, std::size_t segment) {
  auto& s = *impl_;
  if (data.size() <= segment || !s.gso) return PacketSocket::try_send_batch(data, segment);
  if (!s.peer || !s.socket.is_open()) return (data.size() + segment - 1) / segment;
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(static_cast<const void*>(s.peer->data()));
  msg.msg_namelen = static_cast<socklen_t>(s.peer->size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto size = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &size, sizeof size);
  for (;;) {
    if (::sendmsg(s.socket.native_handle(), &msg, MSG_DONTWAIT) >= 0) return (data.size() + segment - 1) / segment;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return 0;
    if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
      s.gso = false;  // no segmentation offload here: one datagram per call from now on
      return PacketSocket::try_send_batch(data, segment);
    }
    return (data.size() + segment - 1) / segment;  // lost; QUIC recovers
  }
}

Result<std::optional<std::size_t>> UdpPacketSocket::try_recv(std::span<std::uint8_t> buffer) {
  auto r = try_recv_view(buffer);
  if (!r) return fail(r.error());
  if (!*r) return std::optional<std::size_t>{};
  const std::size_t n = std::min(buffer.size(), (*r)->size());
  std::memcpy(buffer.data(), (*r)->data(), n);
  return std::optional<std::size_t>{n};
}

Result<std::optional<std::span<const std::uint8_t>>> UdpPacketSocket::try_recv_view(std::span<std::uint8_t>) {
  using View = std::optional<std::span<const std::uint8_t>>;
  auto& s = *impl_;
  if (!s.socket.is_open()) return View{};
  for (;;) {
    if (s.next == s.count) {
      if (std::exchange(s.drained, false)) return View{};
      auto more = s.refill();
      if (!more) return fail(more.error());
      if (!*more) return View{};
    }
    const unsigned i = s.next;
    const std::size_t piece = std::min(s.segments[i], s.lengths[i] - s.offset);
    const std::size_t at = s.offset;
    s.offset += piece;
    if (s.offset >= s.lengths[i]) {
      ++s.next;
      s.offset = 0;
    }
    const udp::endpoint from = to_endpoint(s.senders[i]);
    if (!s.peer) s.peer = from;
    if (from != *s.peer) continue;
    return View{std::span<const std::uint8_t>(s.slot(i) + at, piece)};
  }
}

asio::awaitable<void> UdpPacketSocket::wait_readable() {
  if (impl_->next < impl_->count) co_return;
  co_await impl_->socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> UdpPacketSocket::wait_writable() {
  co_await impl_->socket.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
}

Result<udp::endpoint> UdpPacketSocket::local_addr() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.local_endpoint(ec);
  if (ec) return fail(ec.message());
  return ep;
}

void UdpPacketSocket::close() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
  impl_->next = impl_->count = 0;
}

}  // namespace tw::transport
