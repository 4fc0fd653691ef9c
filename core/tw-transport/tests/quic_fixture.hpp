#pragma once
// The QUIC pair fixture, and deterministic stream contents a receiver can check byte for byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

#include "tw/transport/testing/quic_pair.hpp"

namespace tw::transport::testing {

/// Passes datagrams on while watching them: counts what is sent, records the largest size and any
/// packet without the fixed bit, and drops what `drop_sent` or `drop_received` says to.
class TapSocket final : public PacketSocket {
public:
  explicit TapSocket(std::shared_ptr<PacketSocket> inner) : inner_(std::move(inner)) {}
  bool try_send(std::span<const std::uint8_t> d) override {
    ++sent;
    if (d.empty() || !(d[0] & 0x40)) ++without_bit;
    largest = std::max(largest, d.size());
    if (d.size() > 1200) ++above_1200;
    if (drop_sent && drop_sent(d)) return true;  // lost on the way
    return inner_->try_send(d);
  }
  Result<std::optional<std::size_t>> try_recv(std::span<std::uint8_t> b) override {
    for (;;) {
      auto r = inner_->try_recv(b);
      if (!r || !*r || !drop_received || !drop_received(b.first(**r))) return r;
    }
  }
  asio::awaitable<void> wait_readable() override { return inner_->wait_readable(); }
  asio::awaitable<void> wait_writable() override { return inner_->wait_writable(); }
  Result<asio::ip::udp::endpoint> local_addr() const override { return inner_->local_addr(); }

  std::function<bool(std::span<const std::uint8_t>)> drop_sent, drop_received;
  int sent = 0, without_bit = 0, above_1200 = 0;
  std::size_t largest = 0;

private:
  std::shared_ptr<PacketSocket> inner_;
};

/// Waits until `done()` holds, looking every millisecond; false when `limit` passes first.
inline asio::awaitable<bool> eventually(std::function<bool()> done, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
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
