// The stand-in relay on a thread of its own for tests, and the frames they send it.
#pragma once

#include "tw/relay/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tw/test_authority/test_authority.hpp"

namespace tw::relay::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kHello = 0xF1, kData = 0xF2, kPing = 0xF3, kPong = 0xF4, kStatus = 0xF5, kProbe = 0xF6;

// A relay frame: kind, a session id made from `n`, the role, and what follows.
inline Bytes frame(std::uint8_t kind, std::uint32_t n, std::uint8_t role, std::string_view rest = {}) {
  Bytes f(18 + rest.size(), 0);
  f[0] = kind;
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  f[17] = role;
  std::copy(rest.begin(), rest.end(), f.begin() + 18);
  return f;
}

/// The relay on a thread of its own, reading a clock the test moves.
struct Relay {
  explicit Relay(bool tcp, std::chrono::milliseconds handshake_timeout = 10s) {
    RelayConfig c;
    c.clock = clock;
    c.handshake_timeout = handshake_timeout;
    if (tcp) {
      authority = *test_authority::make_test_authority({"relay.test"}, {"127.0.0.1"});
      c.cert_pem = authority.cert_pem;
      c.key_pem = authority.key_pem;
    }
    server = *RelayServer::start(io.get_executor(), c);
    thread = std::thread([this] { io.run(); });
  }
  ~Relay() {
    server->stop();
    guard.reset();
    thread.join();
  }
  sockaddr_in udp_address() const { return to_sockaddr(server->udp_endpoint().port()); }
  sockaddr_in tcp_address() const { return to_sockaddr(server->tcp_endpoint().port()); }
  static sockaddr_in to_sockaddr(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  test_authority::TestAuthority authority;
  std::shared_ptr<RelayServer> server;
  std::thread thread;
};

}  // namespace tw::relay::testing
