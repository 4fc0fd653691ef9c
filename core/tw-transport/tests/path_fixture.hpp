/*
 * Steps a path manager by hand over real loopback UDP, while virtual time moves when a test moves
 * the clock. A Side owns the manager, feeds it through receive and records its events; an Endpoint
 * is a bare socket on which the test reads what the manager sent and scripts the replies. A
 * typical exchange is tick, take on the Endpoint, send an answer, receive on the Side, then tick
 * again so that the manager acts on what it heard.
 */
#pragma once
// Path managers over loopback sockets on a virtual clock, with scripted peers and relays.

#include <poll.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "path_private.hpp"
#include "tw/proto/relayframe.hpp"
#include "tw/transport/path_socket.hpp"

namespace tw::transport::testing {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

inline const proto::SessionId kSid{0xA1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Datagram {
  UdpEndpoint from;
  Bytes bytes;
  std::uint8_t kind() const { return bytes.empty() ? 0 : bytes[0]; }
};

inline bool wait_readable(int fd, std::chrono::milliseconds limit) {
  // A limit of zero checks without waiting. Timeout (0) and error (-1) both come out as false.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

/// A plain loopback UDP socket playing a peer or a relay.
struct Endpoint {
  explicit Endpoint(asio::io_context& io) : socket(io, UdpEndpoint(ip::make_address("127.0.0.1"), 0)) {
    socket.non_blocking(true);
  }
  UdpEndpoint address() const { return socket.local_endpoint(); }
  void send(const UdpEndpoint& to, std::span<const std::uint8_t> bytes) {
    socket.send_to(asio::buffer(bytes.data(), bytes.size()), to);
  }
  /// What has arrived; waits up to `first` for the first datagram.
  std::vector<Datagram> take(std::chrono::milliseconds first = 20ms) {
    std::vector<Datagram> out;
    if (!wait_readable(socket.native_handle(), first)) return out;
    for (;;) {
      Datagram d;
      // No UDP payload exceeds this size, so nothing is cut off; the buffer then shrinks to the n
      // bytes received.
      d.bytes.resize(65536);
      boost::system::error_code ec;
      const auto n = socket.receive_from(asio::buffer(d.bytes), d.from, 0, ec);
      if (ec) break;
      d.bytes.resize(n);
      out.push_back(std::move(d));
    }
    return out;
  }
  std::vector<std::uint8_t> kinds(std::chrono::milliseconds first = 20ms) {
    std::vector<std::uint8_t> k;
    for (const auto& d : take(first)) k.push_back(d.kind());
    return k;
  }
  ip::udp::socket socket;
};

/// One path manager on a manual clock, its socket on loopback.
struct Side {
  Side(asio::io_context& io, std::shared_ptr<ManualClock> c, PathOptions o) : clock(std::move(c)) {
    ip::udp::socket s(io, UdpEndpoint(ip::make_address("127.0.0.1"), 0));
    // The descriptor and address must be read before the socket is moved into the manager; receive
    // polls the descriptor later.
    fd = s.native_handle();
    address = s.local_endpoint();
    o.clock = clock;
    if (!o.identity) o.identity = std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
    // The callback holds `this`, so a Side must stay where it was built. It replaces any on_event
    // set in the options.
    o.on_event = [this](const PathEvent& e) { events.push_back(e); };
    manager = PathManager::create(std::move(s), std::move(o));
    socket = manager->socket();
  }
  ~Side() { manager->stop(); }

  /// Handles every datagram waiting on the socket; returns the QUIC datagrams delivered.
  std::vector<Bytes> receive(std::chrono::milliseconds first = 20ms) {
    std::vector<Bytes> delivered;
    // The result can be ignored: with nothing waiting, the first try_recv ends the loop and the
    // list comes back empty.
    wait_readable(fd, first);
    for (;;) {
      std::array<std::uint8_t, 2048> buf{};
      auto r = socket->try_recv(buf);
      if (!r || !*r) break;
      delivered.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
    }
    return delivered;
  }
  PathManager::State& state() { return PathAccess::of(*manager).state; }
  PathKind active() { return state().active; }
  std::vector<PathEvent> events_of(PathEvent::Kind k) const {
    std::vector<PathEvent> out;
    for (const auto& e : events)
      if (e.kind == k) out.push_back(e);
    return out;
  }

  std::shared_ptr<ManualClock> clock;
  int fd = -1;
  UdpEndpoint address;
  std::shared_ptr<PathManager> manager;
  std::shared_ptr<PathSocket> socket;
  std::vector<PathEvent> events;
};

inline RelayTarget relay_at(const UdpEndpoint& udp, Bytes token = {0x70, 0x6B}) {
  RelayTarget t;
  t.udp = udp;
  t.token = std::move(token);
  return t;
}

inline Bytes pong() {
  Bytes b(19, 0);
  b[0] = proto::kRelayPong;
  return b;
}

inline Bytes quic(std::uint8_t first, std::size_t size = 40) {
  // The size must be at least 1, because the first byte is overwritten.
  Bytes b(size, 0x5C);
  b[0] = first;
  return b;
}

}  // namespace tw::transport::testing
