#pragma once
/// The path manager's face towards the QUIC endpoint: maps the virtual peer address onto the
/// active path, sorts every datagram of the session's socket, answers probes and LAN challenges
/// at once and hands up QUIC datagrams as coming from `kVirtualPeer`.
///
/// The QUIC layer sends and receives one datagram per call; under that the socket reads from the
/// kernel in batches, sorts a whole batch under one take of the path state's lock and hands out
/// its QUIC datagrams one by one where they were received, and sends a run of datagrams to the
/// active path in one system call.

#include <memory>

#include "tw/transport/packet_socket.hpp"
#include "tw/transport/path.hpp"

namespace tw::transport {

class PathSocket final : public PacketSocket {
public:
  explicit PathSocket(std::shared_ptr<PathManager> manager);

  ~PathSocket() override;

  bool try_send(std::span<const std::uint8_t> datagram) override;
  /// A run of datagrams to a direct path or the relay over UDP in as few system calls as the
  /// kernel allows (each still leaves as one datagram); other paths take them one by one.
  std::size_t try_send_batch(std::span<const std::uint8_t> data, std::size_t segment) override;
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override;
  Result<std::optional<std::span<const std::uint8_t>>> try_recv_view(std::span<std::uint8_t> scratch) override;
  boost::asio::awaitable<void> wait_readable() override;
  boost::asio::awaitable<void> wait_writable() override;
  Result<boost::asio::ip::udp::endpoint> local_addr() const override;

  const std::shared_ptr<PathManager>& manager() const { return manager_; }

  struct Impl;

private:
  std::shared_ptr<PathManager> manager_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::transport
