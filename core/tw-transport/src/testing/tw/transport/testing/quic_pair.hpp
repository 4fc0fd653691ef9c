#pragma once
// Two QUIC endpoints over loopback UDP in one process, and helpers to run coroutine test bodies
// with a deadline: for the tests of this library and of the libraries that run over it.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/crypto/ed25519.hpp"
#include "tw/transport/peer_cert.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/udp_packet_socket.hpp"

// ASSERT for coroutine bodies (gtest's ASSERT returns, which a coroutine cannot).
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace tw::transport::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

/// Runs `body` on `ioc` until it completes; fails the test after `limit`.
inline void run(asio::io_context& ioc, std::function<asio::awaitable<void>()> body,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    done = true;
    error = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(50ms);
  if (!done) ADD_FAILURE() << "test body did not finish within " << limit.count() << " s";
  if (error) std::rethrow_exception(error);
}

inline crypto::SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return crypto::SigningKey::from_seed(seed);
}

inline std::shared_ptr<UdpPacketSocket> loopback_socket(asio::io_context& ioc) {
  auto s = UdpPacketSocket::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return *s;
}

struct Pair {
  std::vector<std::string> diagnostics;  // outlives the endpoints that write to it
  std::shared_ptr<UdpPacketSocket> host_socket, viewer_socket;
  std::shared_ptr<QuicEndpoint> host, viewer;
};

/// A host endpoint and a viewer endpoint wired to each other over loopback. The keys each side
/// expects may be chosen apart from the keys each side has.
inline std::unique_ptr<Pair> make_pair(asio::io_context& ioc, const crypto::SigningKey& host_key,
                                       const crypto::SigningKey& viewer_key,
                                       const crypto::Ed25519PublicKey& host_expects,
                                       const crypto::Ed25519PublicKey& viewer_expects) {
  auto p = std::make_unique<Pair>();
  p->host_socket = loopback_socket(ioc);
  p->viewer_socket = loopback_socket(ioc);
  p->viewer_socket->set_peer(*p->host_socket->local_addr());
  p->host_socket->set_peer(*p->viewer_socket->local_addr());
  auto server = server_tls_config(host_key, host_expects);
  auto client = client_tls_config(viewer_key, viewer_expects);
  EXPECT_TRUE(server && client);
  auto* diags = &p->diagnostics;
  auto h = QuicEndpoint::create(ioc.get_executor(), p->host_socket, *server, quic_transport_config(),
                                [diags](std::string_view line) { diags->emplace_back(line); });
  auto v = QuicEndpoint::create(ioc.get_executor(), p->viewer_socket, *client);
  EXPECT_TRUE(h && v);
  p->host = *h;
  p->viewer = *v;
  return p;
}

/// Both ends of one new connection between the pair, host side first; a side that failed is null.
inline asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> connect(Pair& p) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Connection> host_conn;
  auto accepting = [&]() -> asio::awaitable<void> {
    auto c = co_await p.host->accept();
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    if (c) host_conn = *c;
  };
  bool accepted = false;
  asio::co_spawn(ex, accepting(), [&](std::exception_ptr) { accepted = true; });
  auto v = co_await p.viewer->connect();
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  asio::steady_timer t(ex);
  while (!accepted) {
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return std::pair{host_conn, v ? *v : nullptr};
}

}  // namespace tw::transport::testing
