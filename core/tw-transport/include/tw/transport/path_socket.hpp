#pragma once
/// The path manager's face towards the QUIC endpoint: maps the virtual peer address onto the
/// active path, sorts every datagram of the session's socket, answers probes and LAN challenges
/// at once and hands up QUIC datagrams as coming from `kVirtualPeer`.

#include <memory>
#include <vector>

#include "tw/transport/packet_socket.hpp"
#include "tw/transport/path.hpp"

namespace tw::transport {

class PathSocket final : public PacketSocket {
public:
  explicit PathSocket(std::shared_ptr<PathManager> manager);

  bool try_send(std::span<const std::uint8_t> datagram) override;
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> buffer) override;
  Result<std::optional<std::span<const std::uint8_t>>> try_recv_view(std::span<std::uint8_t> scratch) override;
  boost::asio::awaitable<void> wait_readable() override;
  boost::asio::awaitable<void> wait_writable() override;
  Result<boost::asio::ip::udp::endpoint> local_addr() const override;

  const std::shared_ptr<PathManager>& manager() const { return manager_; }

private:
  std::shared_ptr<PathManager> manager_;
  // Where the datagram last handed out lies: from the relay's queue, or read from the socket.
  std::vector<std::uint8_t> relayed_, received_;
};

}  // namespace tw::transport
