#pragma once
// A host and a viewer joined by a real QUIC connection over loopback, with device keys, a
// stand-in control plane issuing tickets, and helpers for coroutine test bodies.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/crypto/ed25519.hpp"
#include "tw/crypto/peer_tls.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/proto/ticket.hpp"
#include "tw/session/host.hpp"
#include "tw/session/protocol_framing.hpp"
#include "tw/session/protocol_video.hpp"
#include "tw/session/viewer.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/testing/quic_pair.hpp"
#include "tw/common/async.hpp"

namespace tw::session::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::Connection;
using transport::testing::run;

inline asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

/// Polls `cond` every few milliseconds until it holds or `limit` passes. The predicate is taken
/// by reference: GCC 12 miscopies closures into coroutine frames.
template <class F>
asio::awaitable<bool> eventually(const F& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await sleep(5ms);
  }
  co_return true;
}

inline const std::string kSessionId = "3f1e9a2b-6c4d-4e8f-9a0b-1c2d3e4f5a6b";

/// Device keys of both ends and the control plane, the host's session settings, and a fresh
/// QUIC connection on demand.
struct World {
  asio::io_context io;
  crypto::SigningKey host_key = crypto::SigningKey::generate().value();
  crypto::SigningKey viewer_key = crypto::SigningKey::generate().value();
  control_plane::TicketIssuer cp = control_plane::TicketIssuer::generate();
  std::shared_ptr<UsedTickets> used = std::make_shared<UsedTickets>();
  int tickets = 0;

  // Every pair made stays until the end: connections may outlive the next connect().
  std::vector<std::unique_ptr<transport::testing::Pair>> pairs;

  std::string host_fp() const { return proto::device_fingerprint(host_key.public_key()); }

  /// A valid ticket for this session, new each call.
  std::string ticket(std::string sid = kSessionId) {
    return cp.issue(
        control_plane::TicketIssuer::claims_for(std::move(sid), viewer_key.public_key(), host_key.public_key(),
                                        "t-" + std::to_string(++tickets)));
  }

  HostSessionConfig host_config() {
    auto c = default_host_config(kSessionId, host_fp(), cp.keys());
    c.used_tickets = used;
    return c;
  }

  ViewerConfig viewer_config(std::optional<std::string> password = std::nullopt) {
    ViewerConfig c;
    c.ticket = ticket();
    c.session_id = kSessionId;
    c.password = std::move(password);
    c.step_timeout = 10s;
    return c;
  }

  /// A new pair of connected endpoints (host side first).
  asio::awaitable<std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>> connect() {
    pairs.push_back(
        transport::testing::make_pair(io, host_key, viewer_key, viewer_key.public_key(), host_key.public_key()));
    auto connecting = transport::testing::connect(*pairs.back());
    co_return co_await std::move(connecting);
  }
};

/// The viewer's side written by hand: one control stream and raw messages.
struct RawViewer {
  transport::BiStream control;

  static asio::awaitable<RawViewer> open(Connection& c) {
    auto open = c.open_bi();
    auto s = co_await std::move(open);
    EXPECT_TRUE(s);
    co_return RawViewer{std::move(*s)};
  }
  asio::awaitable<void> send(ViewerMsg msg) {
    auto w = write_viewer_msg(*control.send, msg);
    auto r = co_await std::move(w);
    EXPECT_TRUE(r.has_value());
  }
  asio::awaitable<ProtocolResult<HostMsg>> read() {
    auto r = read_host_msg(*control.recv);
    co_return co_await std::move(r);
  }
  /// The next message that is not of the kinds the host sends unasked (clipboard).
  template <class T>
  asio::awaitable<std::optional<T>> read_as() {
    auto m = co_await read();
    if (!m) {
      ADD_FAILURE() << "read failed: " << m.error().text();
      co_return std::nullopt;
    }
    auto* t = std::get_if<T>(&m->value);
    if (!t) ADD_FAILURE() << "unexpected " << host_msg_debug_text(*m);
    co_return t ? std::optional<T>(*t) : std::nullopt;
  }
};

/// The viewer's channels as the engine would make them.
struct ViewerEnds {
  async::Sender<ViewerFrame> frame_tx;
  async::Receiver<ViewerFrame> frames;
  async::Sender<SessionEvent> event_tx;
  async::Receiver<SessionEvent> events;

  ViewerEnds() {
    auto ftx_frx_pair = async::make_channel<ViewerFrame>(kFrameChannelSize);
    auto ftx = std::move(std::get<0>(ftx_frx_pair));
    auto frx = std::move(std::get<1>(ftx_frx_pair));
    auto etx_erx_pair = async::make_channel<SessionEvent>(kEventChannelSize);
    auto etx = std::move(std::get<0>(etx_erx_pair));
    auto erx = std::move(std::get<1>(etx_erx_pair));
    frame_tx = std::move(ftx);
    frames = std::move(frx);
    event_tx = std::move(etx);
    events = std::move(erx);
  }
};

inline std::unique_ptr<codec::VideoDecoder> decoder() { return codec::open_h264_decoder().value(); }

}  // namespace tw::session::testing
