/*
 * Relays UDP datagrams between one client and a fixed target, losing, delaying, rate limiting or
 * reordering them by separate settings for each direction. Two coroutines each read one socket,
 * ask fate() for a departure time or a loss, and pass survivors to send_later(), which sends from
 * the opposite socket at once or from a timer. The upward pump records the client's address,
 * without which the downward pump cannot deliver replies. start() binds both sockets before
 * spawning the pumps, and pumps and timers share ownership of the state.
 */
#include "tw/impair/udp_proxy.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::impair {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct UdpProxy::Impl : std::enable_shared_from_this<UdpProxy::Impl> {
  struct Direction {
    Impairment imp;
    // Read from other threads (a test watching the proxy) while the proxy's thread counts.
    std::atomic<std::uint64_t> received{0}, dropped{0}, forwarded{0};
    // Starts at the clock's epoch; fate() takes the later of this and the current time, so an
    // unused link counts as idle.
    Clock::time_point link_free{};  // when the rate-limited link is next idle

    // Three separate loads: a reader on another thread can see received raised before dropped or
    // forwarded follows.
    DirectionCounters counters() const { return DirectionCounters{received, dropped, forwarded}; }
  };

  Impl(asio::any_io_executor ex, ProxyOptions o)
      : ex(ex), options(o), client_socket(ex), target_socket(ex), rng(o.seed) {
    up.imp = o.to_target;
    down.imp = o.to_client;
  }

  asio::any_io_executor ex;
  ProxyOptions options;
  udp::socket client_socket;  // faces the client
  udp::socket target_socket;  // faces the target
  // Empty until the first datagram from the client side; the latest sender replaces it.
  std::optional<udp::endpoint> client;
  Direction up, down;
  // Both directions draw from this one generator, so the order in which datagrams arrive decides
  // which draw each one gets.
  std::mt19937_64 rng;
  bool stopped = false;

  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

  // When the datagram leaves, or nothing when it is lost.
  std::optional<Clock::time_point> fate(Direction& d, std::size_t bytes) {
    const auto now = Clock::now();
    if (d.imp.loss > 0 && uniform() < d.imp.loss) return std::nullopt;
    auto at = now;
    if (d.imp.rate > 0) {
      const auto start = std::max(now, d.link_free);
      // Returns before link_free moves, so a datagram dropped here takes no link time from those
      // after it.
      if (start - now > d.imp.queue_limit) return std::nullopt;  // tail drop
      // The rate is in bits per second: 1000 bytes at 8'000'000 take 1'000'000 ns, so a burst
      // leaves at 1 ms, 2 ms, 3 ms and so on.
      const auto serialise = std::chrono::nanoseconds(bytes * 8 * 1'000'000'000ull / d.imp.rate);
      d.link_free = start + serialise;
      at = d.link_free;
    }
    auto delay = std::chrono::duration_cast<Clock::duration>(d.imp.delay);
    if (d.imp.jitter.count() > 0) {
      // Maps a draw from [0, 1) to [-1, 1): with a jitter count of 5000, a draw of 0.25 gives
      // -2500 microseconds.
      const double j = (uniform() * 2 - 1) * static_cast<double>(d.imp.jitter.count());
      delay += std::chrono::microseconds(static_cast<std::int64_t>(j));
      // Jitter larger than the base delay must not put the departure before the datagram has left
      // the link.
      if (delay.count() < 0) delay = Clock::duration::zero();
    }
    if (d.imp.reorder > 0 && uniform() < d.imp.reorder) delay += d.imp.reorder_extra;
    return at + delay;
  }

  void send_later(udp::socket& out, udp::endpoint to, std::vector<std::uint8_t> bytes, Clock::time_point at,
                  Direction& d) {
    if (at <= Clock::now()) {
      boost::system::error_code ec;
      out.send_to(asio::buffer(bytes), to, 0, ec);
      ++d.forwarded;
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(ex, at);
    auto self = shared_from_this();
    // The handler owns its timer, since destroying the timer would cancel the wait, and holds self
    // because out and d refer to members of Impl.
    timer->async_wait([self, timer, &out, to, bytes = std::move(bytes), &d](const boost::system::error_code& ec) {
      if (ec || self->stopped) return;
      boost::system::error_code send_ec;
      out.send_to(asio::buffer(bytes), to, 0, send_ec);
      ++d.forwarded;
    });
  }

  asio::awaitable<void> pump_up() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] =
          co_await client_socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (stopped) co_return;
      if (ec) {
        // A closed socket ends the pump; other receive errors concern a single operation, so
        // reading goes on.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      client = from;
      ++up.received;
      if (auto at = fate(up, n))
        send_later(target_socket, options.target, {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)}, *at, up);
      else ++up.dropped;
    }
  }

  asio::awaitable<void> pump_down() {
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] =
          co_await target_socket.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      // With no client known there is nowhere to send this, and it is skipped before it is
      // counted.
      if (!client) continue;
      ++down.received;
      if (auto at = fate(down, n))
        send_later(client_socket, *client, {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)}, *at, down);
      else ++down.dropped;
    }
  }
};

UdpProxy::UdpProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpProxy::~UdpProxy() { stop(); }

Result<std::unique_ptr<UdpProxy>> UdpProxy::start(asio::any_io_executor executor, ProxyOptions options) {
  auto impl = std::make_shared<Impl>(executor, options);
  boost::system::error_code ec;
  impl->client_socket.open(options.listen.protocol(), ec);
  if (!ec) impl->client_socket.bind(options.listen, ec);
  if (!ec) impl->target_socket.open(options.target.protocol(), ec);
  if (!ec) {
    udp::endpoint any(options.target.address().is_v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                                       : udp::endpoint(asio::ip::address_v6::any(), 0));
    // A loopback target gets a socket on its own address, so target_side_address() names the exact
    // sender the target sees instead of a wildcard.
    if (options.target.address().is_loopback()) any = udp::endpoint(options.target.address(), 0);
    impl->target_socket.bind(any, ec);
  }
  if (ec) return fail(Error(ec.message()).context("impairment proxy"));
  for (auto* s : {&impl->client_socket, &impl->target_socket}) {
    // Larger buffers are a best effort: ec is not read again, so a system that refuses the size
    // does not stop the proxy.
    s->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    s->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
  }
  asio::co_spawn(
      executor, [impl] { return impl->pump_up(); }, asio::detached);
  asio::co_spawn(
      executor, [impl] { return impl->pump_down(); }, asio::detached);
  return std::make_unique<UdpProxy>(std::move(impl));
}

udp::endpoint UdpProxy::listen_address() const { return impl_->client_socket.local_endpoint(); }
udp::endpoint UdpProxy::target_side_address() const { return impl_->target_socket.local_endpoint(); }
DirectionCounters UdpProxy::to_target() const { return impl_->up.counters(); }
DirectionCounters UdpProxy::to_client() const { return impl_->down.counters(); }

void UdpProxy::stop() {
  if (impl_->stopped) return;
  // Set before the sockets close, so that a pump woken by the aborted receive sees it and returns.
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->client_socket.close(ec);
  impl_->target_socket.close(ec);
}

}  // namespace tw::impair
