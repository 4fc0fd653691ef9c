/*
 * Moves UDP datagrams through a Linux socket without blocking, many per system call. send_batch
 * cuts data into segments and tries one offloaded send per group, falling back to sendmmsg, with
 * the caller's gso flag remembering that the offload failed. RecvBatch::fill reads a batch and
 * notes the segment size of datagrams the kernel merged, which needs the option that tune_socket
 * sets. A full socket is reported to the caller.
 */
#include "platform/linux/udp_io.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tw::transport::udp_io {

namespace {

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

constexpr int kSocketBuffer = 8 << 20;
// The kernel takes at most 64 segments in one offloaded send, and at most 65,507 bytes.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSendBytes = 65000;

bool blocked(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

SendResult send_to(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data) {
  for (;;) {
    const ssize_t n = ::sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(),
                               static_cast<socklen_t>(to.size()));
    if (n >= 0) return SendResult::sent;
    if (errno == EINTR) continue;
    if (blocked(errno)) return SendResult::would_block;
    return SendResult::failed;
  }
}

// Returns how many datagrams are done with, sent or lost. A number below the total means the
// socket was full, and the caller can go on from that many segments into data.
std::size_t send_batch(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> prefix,
                       std::span<const std::uint8_t> data, std::size_t segment, std::atomic<bool>& gso) {
  if (segment == 0 || data.empty()) return 0;
  // Rounded up: 3000 bytes in segments of 1200 make 3 datagrams, the last with 600 bytes.
  const std::size_t total = (data.size() + segment - 1) / segment;
  const std::size_t wire = prefix.size() + segment;
  // With a prefix of 40 and a segment of 1200, wire is 1240 and 65000 / 1240 allows 52 per call.
  // The lower bound of 1 keeps the loop advancing when wire exceeds kMaxSendBytes.
  const std::size_t per_call = std::clamp<std::size_t>(kMaxSendBytes / wire, 1, kMaxSegments);
  const std::size_t per_datagram = prefix.empty() ? 1 : 2;
  auto* name = const_cast<void*>(static_cast<const void*>(to.data()));
  const auto name_len = static_cast<socklen_t>(to.size());
  std::array<iovec, 2 * kMaxSegments> iov;
  std::array<mmsghdr, kMaxSegments> msgs;
  std::size_t done = 0;
  while (done < total) {
    const std::size_t n = std::min(per_call, total - done);
    std::size_t niov = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t off = (done + i) * segment;
      // Every datagram points at the same prefix bytes, so nothing is copied. Only the last piece
      // of data can be short, as the offload requires.
      if (!prefix.empty()) iov[niov++] = {const_cast<std::uint8_t*>(prefix.data()), prefix.size()};
      iov[niov++] = {const_cast<std::uint8_t*>(data.data() + off), std::min(segment, data.size() - off)};
    }
    if (n > 1 && gso.load(std::memory_order_relaxed)) {
      // One send; the kernel cuts it into datagrams of `wire` bytes.
      msghdr msg{};
      msg.msg_name = name;
      msg.msg_namelen = name_len;
      msg.msg_iov = iov.data();
      msg.msg_iovlen = niov;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      // Fits 16 bits: n > 1 means per_call is at least 2, so wire is at most 32500.
      const auto size = static_cast<std::uint16_t>(wire);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
      bool offloaded = false;
      for (;;) {
        if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
          offloaded = true;
          break;
        }
        if (errno == EINTR) continue;
        if (blocked(errno)) return done;
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == EMSGSIZE) {
          // The group has not left yet, so it goes on to the loop below, which sends it from the
          // same iov.
          gso.store(false, std::memory_order_relaxed);  // no offload on this path: one message each from now on
          break;
        }
        offloaded = true;  // lost to another error; QUIC recovers
        break;
      }
      if (offloaded) {
        done += n;
        continue;
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = name;
      msgs[i].msg_hdr.msg_namelen = name_len;
      msgs[i].msg_hdr.msg_iov = &iov[i * per_datagram];
      msgs[i].msg_hdr.msg_iovlen = per_datagram;
    }
    std::size_t m = 0;
    while (m < n) {
      // sendmmsg may send fewer than asked and returns an error only when the first one fails, so
      // an error belongs to message m and skipping that one is enough.
      const int r = ::sendmmsg(fd, msgs.data() + m, static_cast<unsigned>(n - m), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r > 0) {
        m += static_cast<std::size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && blocked(errno)) return done + m;
      ++m;  // this datagram is lost to the error; QUIC recovers
    }
    done += n;
  }
  return done;
}

void tune_socket(int fd) {
  // The forced options may exceed the system's limit but need a privilege; without it the plain
  // ones apply, capped at that limit. Failures are ignored, as the socket works with smaller
  // buffers too.
  for (auto [force, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(fd, SOL_SOCKET, force, &kSocketBuffer, sizeof kSocketBuffer) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &kSocketBuffer, sizeof kSocketBuffer);
  }
  const int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

Received::Kind RecvBatch::fill(int fd, std::string& error) {
  // Reset first, so an empty or failed read leaves no datagrams of the last batch behind.
  count_ = 0;
  if (!slots_) slots_.reset(new std::uint8_t[kMessages * kSlot]);  // left unfilled: the kernel writes first
  std::array<mmsghdr, kMessages> msgs{};
  std::array<iovec, kMessages> iov{};
  std::array<sockaddr_storage, kMessages> names;
  alignas(cmsghdr) char controls[kMessages][CMSG_SPACE(sizeof(int))];
  for (unsigned i = 0; i < kMessages; ++i) {
    iov[i] = {slot(i), kSlot};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &names[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs[i].msg_hdr.msg_control = controls[i];
    msgs[i].msg_hdr.msg_controllen = sizeof controls[i];
  }
  for (;;) {
    const int n = ::recvmmsg(fd, msgs.data(), kMessages, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        auto& h = msgs[i].msg_hdr;
        lengths_[i] = std::min<std::size_t>(msgs[i].msg_len, kSlot);
        // A datagram that was not merged is one segment of its full length. A merged one of 3000
        // bytes with size 1200 holds 1200, 1200 and 600.
        segments_[i] = lengths_[i];
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segments_[i] = static_cast<std::size_t>(size);
          }
        }
        const auto len = std::min<std::size_t>(h.msg_namelen, sizeof(sockaddr_storage));
        std::memcpy(senders_[i].data(), &names[i], len);
        senders_[i].resize(len);
      }
      count_ = static_cast<unsigned>(n);
      return Received::Kind::datagram;
    }
    if (n == 0) return Received::Kind::empty;
    // Reading such an error clears it on the socket, so trying again makes progress.
    if (errno == EINTR || errno == ECONNREFUSED || errno == ECONNRESET) continue;  // an ICMP error for an earlier send
    if (blocked(errno)) return Received::Kind::empty;
    error = std::strerror(errno);
    return Received::Kind::error;
  }
}

}  // namespace tw::transport::udp_io
