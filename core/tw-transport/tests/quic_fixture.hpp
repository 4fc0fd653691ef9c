#pragma once
// Two QUIC endpoints over loopback UDP in one process, and helpers to run coroutine test bodies
// with a deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/crypto/ed25519.hpp"
#include "tw/crypto/peer_tls.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/udp_packet_socket.hpp"

// ASSERT for coroutine bodies (gtest's ASSERT returns, which a coroutine cannot).
#define CO_ASSERT(cond)                          \
  do {                                           \
    if (!(cond)) {                               \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                 \
    }                                            \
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
                                       const crypto::SigningKey& viewer_key, const crypto::Ed25519PublicKey& host_expects,
                                       const crypto::Ed25519PublicKey& viewer_expects) {
  auto p = std::make_unique<Pair>();
  p->host_socket = loopback_socket(ioc);
  p->viewer_socket = loopback_socket(ioc);
  p->viewer_socket->set_peer(*p->host_socket->local_addr());
  p->host_socket->set_peer(*p->viewer_socket->local_addr());
  auto server = crypto::server_tls_config(host_key, host_expects);
  auto client = crypto::client_tls_config(viewer_key, viewer_expects);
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

/// Deterministic bytes for stream `seed` at `offset`, so a receiver can check what it got.
inline std::uint64_t pattern_word(std::uint64_t seed, std::uint64_t word) {
  std::uint64_t x = word * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

inline std::uint8_t pattern(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<std::uint8_t>(pattern_word(seed, offset / 8) >> (8 * (offset % 8)));
}

inline void fill_pattern(std::span<std::uint8_t> out, std::uint64_t seed, std::uint64_t offset) {
  std::size_t i = 0;
  for (; i < out.size() && (offset + i) % 8 != 0; ++i) out[i] = pattern(seed, offset + i);
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = pattern_word(seed, (offset + i) / 8);
    std::memcpy(out.data() + i, &w, 8);  // little-endian, as `pattern` reads it
  }
  for (; i < out.size(); ++i) out[i] = pattern(seed, offset + i);
}

/// Whether `data` is the pattern at `offset`.
inline bool matches_pattern(std::span<const std::uint8_t> data, std::uint64_t seed, std::uint64_t offset) {
  std::uint8_t expected[4096];
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(sizeof expected, data.size() - done);
    fill_pattern(std::span(expected, n), seed, offset + done);
    if (std::memcmp(expected, data.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

}  // namespace tw::transport::testing
