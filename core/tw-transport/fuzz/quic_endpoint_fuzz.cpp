// Datagrams from the network at a host's session socket, as a session receives them: through the
// path socket, which sorts relay frames, path probes, LAN challenges and LAN proofs from QUIC
// packets, answers what it must, and hands the QUIC packets to a listening endpoint. The QUIC
// parsing itself is the QUIC library's, built without coverage, so the fuzzer learns little from
// it; the sorting in front of it is this library's and guides the run. Each input is a list of
// datagrams, each a byte naming its sender (even: the peer's candidate address, odd: the session's
// relay), a two-byte length and the datagram. Everything stays on this machine's loopback: the
// senders are this program's own sockets, and the path manager's task, which would probe, never
// runs. The endpoint and the path socket must drop what they cannot use without failing. The
// sorting is small, so the run levels off within seconds; the connection code past the handshake
// cannot be reached from raw datagrams (they are encrypted), and what a session reads there is
// fuzzed by the session protocol's own targets.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tw/transport/path.hpp"
#include "tw/transport/path_socket.hpp"
#include "tw/transport/quic.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// A sender on 127.0.0.1, made once; what the session answers it is read and dropped.
struct Sender {
  int fd = -1;
  udp::endpoint address;
  Sender() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      __builtin_trap();
    }
    address = udp::endpoint(asio::ip::address_v4::loopback(), ntohs(local.sin_port));
  }
  void send(std::span<const std::uint8_t> datagram, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void drain() const {
    std::array<std::uint8_t, 2048> buf;
    while (::recv(fd, buf.data(), buf.size(), 0) >= 0) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto host = std::make_shared<const tw::crypto::SigningKey>(
      tw::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{1}));
  static const auto viewer = tw::crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{2});
  static const auto tls = tw::transport::server_tls_config(*host, viewer.public_key());
  static const Sender peer, relay;
  if (!tls) return 0;

  asio::io_context ioc;
  udp::socket socket(ioc, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = socket.local_endpoint().port();
  tw::transport::PathOptions options;
  options.session_id = {0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f, 0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e};
  options.role = tw::proto::Role::host;
  options.identity = host;
  options.peer_key = viewer.public_key();
  options.initial_relay = tw::transport::RelayTarget{{'t'}, std::nullopt, relay.address};
  auto manager = tw::transport::PathManager::create(std::move(socket), options);
  manager->add_remote_candidates(std::array{peer.address});
  auto endpoint = tw::transport::QuicEndpoint::create(ioc.get_executor(), manager->socket(), *tls,
                                                      tw::transport::quic_transport_config(), [](std::string_view) {});
  if (!endpoint) return 0;

  for (std::size_t off = 0; off + 3 <= size;) {
    const Sender& from = data[off] % 2 ? relay : peer;
    const std::size_t len = std::min<std::size_t>(size - off - 3, data[off + 1] << 8 | data[off + 2]);
    from.send({data + off + 3, len}, port);
    off += 3 + len;
  }
  // Loopback delivers at once: the endpoint's read loop drains the socket, then only waits.
  for (int i = 0; i < 256 && ioc.poll() > 0; ++i) {
  }
  (*endpoint)->close();
  endpoint->reset();
  manager->stop();
  ioc.poll();
  peer.drain();
  relay.drain();
  return 0;
}
