#pragma once
// What a host and a viewer do over a live connection in the end-to-end tests: datagram echo,
// echoed bidirectional streams, and one long unidirectional stream that the host checks byte
// for byte and reports on.

#include <string>
#include <tuple>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic_fixture.hpp"

namespace tw::transport::testing {

constexpr std::uint64_t kBulkSeed = 7;

inline asio::awaitable<void> echo_datagrams(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    if (!d) co_return;
    // Datagrams are unreliable by nature: an echo that cannot be queued is one the peer never sees.
    std::ignore = conn->send_datagram(*d);
  }
}

inline asio::awaitable<void> echo_streams(std::shared_ptr<Connection> conn) {
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    auto echo = [](BiStream st) -> asio::awaitable<void> {
      auto data = co_await st.recv->read_to_end(1 << 20);
      if (!data) co_return;
      co_await st.send->write_all(*data);
      co_await st.send->finish();
    };
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
  }
}

/// Host side: serves echoes, checks the viewer's long stream and answers "OK <bytes>" or
/// "BAD <bytes>" on a stream of its own; returns once the viewer has closed.
inline asio::awaitable<bool> host_script(std::shared_ptr<Connection> conn) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, echo_datagrams(conn), asio::detached);
  asio::co_spawn(ex, echo_streams(conn), asio::detached);
  auto bulk = co_await conn->accept_uni();
  if (!bulk) co_return false;
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t got = 0;
  bool identical = true;
  for (;;) {
    auto n = co_await (*bulk)->read_some(buf);
    if (!n) co_return false;
    if (*n == 0) break;
    identical = identical && matches_pattern(std::span(buf.data(), *n), kBulkSeed, got);
    got += *n;
  }
  const std::string verdict = (identical ? "OK " : "BAD ") + std::to_string(got);
  auto report = co_await conn->open_uni();
  if (!report) co_return false;
  co_await (*report)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(verdict.data()), verdict.size()));
  co_await (*report)->finish();
  auto info = co_await conn->closed();
  co_return identical&& info.origin == CloseInfo::Origin::peer&& info.reason == "viewer left";
}

/// Datagrams every 20 ms until one comes back: under loss a whole packet of them may vanish.
/// (A function, not a lambda: its arguments live in the coroutine frame.) `echoed` must outlive
/// the connection.
inline asio::awaitable<void> ping_until_echoed(std::shared_ptr<Connection> conn, int* echoed) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 500 && *echoed == 0 && !conn->close_info(); ++i) {
    const std::vector<std::uint8_t> d{0xA1, static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 0, 0};
    std::ignore = conn->send_datagram(d);  // a ping that cannot be queued is one more lost: the loop sends again
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

/// Viewer side: datagrams, `streams` echoed streams, then `bulk` bytes on one stream; returns
/// the host's verdict.
inline asio::awaitable<std::string> viewer_script(std::shared_ptr<Connection> conn, int streams, std::uint64_t bulk,
                                                  int* datagrams_back) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, ping_until_echoed(conn, datagrams_back), asio::detached);
  int echoed = 0;
  auto one_echo = [&](int i) -> asio::awaitable<void> {
    auto s = co_await conn->open_bi();
    if (!s) co_return;
    std::vector<std::uint8_t> msg(2000 + i);
    fill_pattern(msg, 100 + i, 0);
    co_await s->send->write_all(msg);
    co_await s->send->finish();
    auto back = co_await s->recv->read_to_end(1 << 20);
    if (back && *back == msg) ++echoed;
  };
  for (int i = 0; i < streams; ++i) asio::co_spawn(ex, one_echo(i), asio::detached);

  auto s = co_await conn->open_uni();
  if (!s) co_return "no stream: " + s.error().text();
  std::vector<std::uint8_t> block(1 << 20);
  for (std::uint64_t off = 0; off < bulk;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bulk - off));
    fill_pattern(std::span(block.data(), n), kBulkSeed, off);
    auto w = co_await (*s)->write_all(std::span(block.data(), n));
    if (!w) co_return "write failed: " + w.error().text;
    off += n;
  }
  co_await (*s)->finish();
  auto report = co_await conn->accept_uni();
  if (!report) co_return "no report: " + report.error().text();
  auto text = co_await (*report)->read_to_end(100);
  if (!text) co_return "report failed: " + text.error().text;

  asio::steady_timer t(ex);
  for (int waited = 0; echoed < streams && waited < 30000; waited += 5) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  for (int waited = 0; *datagrams_back == 0 && waited < 10000; waited += 5) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  const std::string verdict(text->begin(), text->end());
  if (echoed < streams) co_return verdict + " (only " + std::to_string(echoed) + " streams echoed)";
  co_return verdict;
}

inline asio::awaitable<void> count_datagrams(std::shared_ptr<Connection> conn, int* count) {
  for (;;) {
    auto d = co_await conn->read_datagram();
    if (!d) co_return;
    ++*count;
  }
}

}  // namespace tw::transport::testing
