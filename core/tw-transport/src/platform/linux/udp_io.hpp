#pragma once
// Non-blocking datagram I/O on the session socket's descriptor. The path manager's task, the QUIC
// driver and the relay tasks may run on different threads; plain system calls on the descriptor
// are safe there where calls on one Asio socket object from several threads are not.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace tw::transport::udp_io {

enum class SendResult { sent, would_block, failed };

SendResult send_to(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> data);

/// Sends the datagrams laid end to end in `data`, each `segment` bytes except a shorter last one,
/// each behind `prefix` (which may be empty), to `to`: with segmentation offload while `gso`
/// holds, else by one `sendmmsg` per batch. Each datagram leaves as one datagram either way.
/// Returns how many were sent (a datagram lost to another error counts as sent); fewer than all
/// only when a send would block. `gso` is cleared when the kernel refuses the offload.
std::size_t send_batch(int fd, const boost::asio::ip::udp::endpoint& to, std::span<const std::uint8_t> prefix,
                       std::span<const std::uint8_t> data, std::size_t segment, std::atomic<bool>& gso);

struct Received {
  enum class Kind { datagram, empty, error };
};

/// Large kernel buffers, so a burst of a fast peer is not dropped before it is read, and receive
/// offload, so runs of equal datagrams from one sender arrive in one piece (`RecvBatch` splits
/// them again). Best effort: without privileges the kernel's caps apply.
void tune_socket(int fd);

/// What one `recvmmsg` call read: up to `kMessages` messages, each one datagram or, with receive
/// offload, several datagrams of one size from one sender laid end to end.
class RecvBatch {
public:
  static constexpr unsigned kMessages = 16;
  static constexpr std::size_t kSlot = 65536;

  /// Reads what is waiting: `datagram` when at least one message was read, `empty` when nothing
  /// waits, `error` (with its text) for a receive error other than a connection reset, which is
  /// skipped.
  Received::Kind fill(int fd, std::string& error);

  unsigned count() const { return count_; }
  /// The last `fill` read fewer messages than it had room for: the queue was empty then.
  bool drained() const { return count_ < kMessages; }
  const boost::asio::ip::udp::endpoint& sender(unsigned i) const { return senders_[i]; }
  /// The bytes of message `i` and the size of each datagram in it.
  std::span<const std::uint8_t> bytes(unsigned i) const { return {slot(i), lengths_[i]}; }
  std::size_t segment(unsigned i) const { return segments_[i]; }

private:
  std::uint8_t* slot(unsigned i) const { return slots_.get() + i * kSlot; }
  std::unique_ptr<std::uint8_t[]> slots_;
  std::array<std::size_t, kMessages> lengths_{}, segments_{};
  std::array<boost::asio::ip::udp::endpoint, kMessages> senders_{};
  unsigned count_ = 0;
};

}  // namespace tw::transport::udp_io
