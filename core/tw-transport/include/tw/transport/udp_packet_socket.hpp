#pragma once
/// A plain UDP socket with one fixed peer, behind the `PacketSocket` interface: QUIC straight over
/// UDP for tests, benchmarks and direct use.

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tw/transport/packet_socket.hpp"

namespace tw::transport {

class UdpPacketSocket final : public PacketSocket {
public:
  /// Binds a UDP socket ("bind udp: …" on failure).
  static Result<std::shared_ptr<UdpPacketSocket>> bind(boost::asio::any_io_executor executor,
                                                       const boost::asio::ip::udp::endpoint& local);
  ~UdpPacketSocket() override;

  /// Where datagrams go; only datagrams from this address are delivered. Without a peer, the
  /// first sender becomes the peer.
  void set_peer(const boost::asio::ip::udp::endpoint& peer);
  std::optional<boost::asio::ip::udp::endpoint> peer() const;

  bool try_send(std::span<const std::uint8_t> datagram) override;
  /// One system call per batch: segmentation offload where the kernel has it.
  std::size_t try_send_batch(std::span<const std::uint8_t> data, std::size_t segment) override;
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override;
  /// A view into the socket's batch of received datagrams.
  Result<std::optional<std::span<const std::uint8_t>>> try_recv_view(std::span<std::uint8_t> scratch) override;
  boost::asio::awaitable<void> wait_readable() override;
  boost::asio::awaitable<void> wait_writable() override;
  Result<boost::asio::ip::udp::endpoint> local_addr() const override;
  /// Closes the socket; waits complete and nothing more is delivered.
  void close();

  struct Impl;
  explicit UdpPacketSocket(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::transport
