#pragma once
// A host and a viewer joined by a real QUIC connection over loopback, with device keys, a
// stand-in control plane issuing tickets, hand-written peers for either side, and helpers for
// coroutine test bodies.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/common/async.hpp"
#include "tw/common/encoding.hpp"
#include "tw/common/labels.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/crypto/ed25519.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/proto/ticket.hpp"
#include "tw/session/host.hpp"
#include "tw/session/protocol/framing.hpp"
#include "tw/session/protocol/video.hpp"
#include "tw/session/viewer.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/testing/quic_pair.hpp"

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
    return cp.issue(control_plane::TicketIssuer::claims_for(std::move(sid), viewer_key.public_key(),
                                                            host_key.public_key(), "t-" + std::to_string(++tickets)));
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
    co_return co_await transport::testing::connect(*pairs.back());
  }
};

/// The viewer's side written by hand: one control stream and raw messages.
struct RawViewer {
  transport::BiStream control;

  static asio::awaitable<RawViewer> open(Connection& c) {
    auto s = co_await c.open_bi();
    EXPECT_TRUE(s);
    co_return RawViewer{std::move(*s)};
  }
  asio::awaitable<void> send(ViewerMsg msg) {
    auto r = co_await write_viewer_msg(*control.send, msg);
    EXPECT_TRUE(r.has_value());
  }
  asio::awaitable<ProtocolResult<HostMsg>> read() { co_return co_await read_host_msg(*control.recv); }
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

using platform::testing::Call;
using platform::testing::FakePlatform;
using HostResult = std::expected<HostSessionOutcome, SessionError>;

/// A host session running as a task; its result lands in `outcome`. `cancel` cancels it, after
/// which it ends with the cancellation (`cancelled`) instead of a result.
struct HostTask {
  std::shared_ptr<std::optional<HostResult>> outcome = std::make_shared<std::optional<HostResult>>();
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);

  void start(World& w, HostSessionConfig config, std::shared_ptr<Connection> conn, platform::HostMedia media) {
    auto body = host_session(std::move(config), std::move(conn), std::move(media));
    auto done = [out = outcome, cancelled = cancelled](std::exception_ptr e, HostResult r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const boost::system::system_error& error) {
          *cancelled = error.code() == asio::error::operation_aborted;
        } catch (...) {
        }
        EXPECT_TRUE(*cancelled) << "only a cancellation may end it without a result";
      }
      *out = std::move(r);
    };
    asio::co_spawn(w.io, std::move(body), asio::bind_cancellation_slot(cancel->slot(), std::move(done)));
  }
  asio::awaitable<bool> finished(std::chrono::milliseconds limit = 8000ms) {
    // A named predicate: GCC 12 destroys closures that are temporaries of a co_await twice.
    auto out = outcome;
    const auto done = [out] { return out->has_value(); };
    const bool finished = co_await eventually(done, limit);
    co_return finished;
  }
  std::string text() const {
    if (!outcome->has_value()) return "(running)";
    return **outcome ? (**outcome)->reason : (**outcome).error().text();
  }
};

struct Running {
  std::shared_ptr<Connection> host_conn, viewer_conn;
  std::shared_ptr<ViewerSession> viewer;
  ViewerEnds ends;
  HostTask host;
};

/// A host session with the platform's media and a real viewer session against it.
inline asio::awaitable<std::unique_ptr<Running>> start_pair(World& w, FakePlatform& platform, HostSessionConfig config,
                                                            ViewerConfig vc) {
  auto r = std::make_unique<Running>();
  auto conns = co_await w.connect();
  r->host_conn = conns.first;
  r->viewer_conn = conns.second;
  r->host.start(w, std::move(config), r->host_conn, platform.open_host_media().value());
  auto v = co_await ViewerSession::start(r->viewer_conn, std::move(vc), decoder(), r->ends.frame_tx, r->ends.event_tx);
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  if (v) r->viewer = *v;
  r->ends.frame_tx.reset();
  r->ends.event_tx.reset();
  co_return r;
}

inline asio::awaitable<std::optional<ViewerFrame>> next_frame(Running& r, std::chrono::milliseconds limit = 5000ms) {
  auto recv = r.ends.frames.recv();
  auto f = co_await async::with_timeout(std::move(recv), limit);
  co_return f ? std::move(*f) : std::nullopt;
}

inline asio::awaitable<std::optional<SessionEvent>> next_event(Running& r, std::chrono::milliseconds limit = 5000ms) {
  auto recv = r.ends.events.recv();
  auto e = co_await async::with_timeout(std::move(recv), limit);
  co_return e ? std::move(*e) : std::nullopt;
}

inline asio::awaitable<void> send(Running& r, ViewerMsg msg) {
  auto s = viewer_send(r.viewer, std::move(msg));
  {
    const bool awaited = static_cast<bool>(co_await std::move(s));
    EXPECT_TRUE(awaited);
  }
}

inline asio::awaitable<void> leave(Running& r) {
  co_await viewer_leave(r.viewer);
  {
    const bool awaited = static_cast<bool>(co_await r.host.finished());
    EXPECT_TRUE(awaited);
  }
}

inline std::vector<Call> calls_named(const platform::testing::RecordingInjector& injector, std::string_view op) {
  std::vector<Call> out;
  for (auto& c : injector.calls()) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

inline std::vector<Call> calls_except_moves(const platform::testing::RecordingInjector& injector) {
  std::vector<Call> out;
  for (auto& c : injector.calls()) {
    if (c.op != "mouse_move" && c.op != "set_monitor_rect") out.push_back(c);
  }
  return out;
}

/// The host's side written by hand: takes the control stream and `Hello`, then follows a script.
struct RawHost {
  transport::BiStream control;
  Connection* conn = nullptr;

  static asio::awaitable<std::optional<RawHost>> accept(Connection& c) {
    auto s = co_await c.accept_bi();
    if (!s) co_return std::nullopt;
    RawHost h{std::move(*s), &c};
    auto hello = co_await h.read();
    EXPECT_TRUE(hello && std::holds_alternative<ViewerMsg::Hello>(hello->value));
    co_return h;
  }
  asio::awaitable<void> send(HostMsg msg) {
    auto w = write_host_msg(*control.send, msg);
    {
      const bool awaited = static_cast<bool>(co_await std::move(w));
      EXPECT_TRUE(awaited);
    }
  }
  asio::awaitable<ProtocolResult<ViewerMsg>> read() { co_return co_await read_viewer_msg(*control.recv); }
  /// Tells the viewer that this host wants a password.
  asio::awaitable<void> require_password() {
    auto msg = HostMsg{HostMsg::PakeRequired{}};
    auto sent = send(std::move(msg));
    co_await std::move(sent);
  }
  std::vector<std::uint8_t> context() const {
    auto b = conn->export_keying_material(labels::kExporter, {}, 32).value();
    b.insert(b.end(), kSessionId.begin(), kSessionId.end());
    return b;
  }
  /// Answers one `PakeStart` for `record`; true when the viewer's `PakeFinish` checks out.
  asio::awaitable<bool> exchange(const crypto::PasswordRecord& record) {
    co_await require_password();
    auto start = co_await read();
    if (!start || !std::holds_alternative<ViewerMsg::PakeStart>(start->value)) co_return false;
    auto ke1 = common::base64_decode(std::get<ViewerMsg::PakeStart>(start->value).request).value();
    auto ctx = context();
    auto answer = crypto::host_login_start(record, ke1, ctx).value();
    {
      auto msg = HostMsg{HostMsg::PakeResponse{common::base64_encode(answer.first)}};
      auto sent = send(std::move(msg));
      co_await std::move(sent);
    }
    auto finish = co_await read();
    if (!finish || !std::holds_alternative<ViewerMsg::PakeFinish>(finish->value)) co_return false;
    auto ke3 = common::base64_decode(std::get<ViewerMsg::PakeFinish>(finish->value).finalization).value();
    co_return crypto::host_login_finish(std::move(answer.second), ke3, ctx).has_value();
  }
};

inline HostMsg welcome_msg(std::vector<MonitorInfo> monitors) {
  return HostMsg{HostMsg::Welcome{{true, true, true, true, false, true}, std::move(monitors), 0, 64, 48, 30}};
}

inline HostMsg welcome_msg() {
  std::vector<MonitorInfo> one;
  one.push_back(MonitorInfo{0, std::string("A"), 64, 48, true});
  return welcome_msg(std::move(one));
}

/// A viewer session admitted by a hand-written host, which answers the hello with `welcome`.
struct HandHosted {
  std::shared_ptr<Connection> host_conn, viewer_conn;
  std::optional<RawHost> host;
  ViewerEnds ends;
  std::shared_ptr<ViewerSession> session;
};

inline asio::awaitable<std::unique_ptr<HandHosted>> start_hand_hosted(World& w, HostMsg welcome) {
  auto hosted = std::make_unique<HandHosted>();
  auto conns = co_await w.connect();
  hosted->host_conn = conns.first;
  hosted->viewer_conn = conns.second;
  // The hand-written host admits the viewer as soon as the hello has come.
  auto accept = [](HandHosted& h, HostMsg answer) -> asio::awaitable<void> {
    h.host = co_await RawHost::accept(*h.host_conn);
    auto sent = h.host->send(std::move(answer));
    co_await std::move(sent);
  };
  asio::co_spawn(w.io, accept(*hosted, std::move(welcome)), asio::detached);
  auto v = co_await ViewerSession::start(hosted->viewer_conn, w.viewer_config(), decoder(), hosted->ends.frame_tx,
                                         hosted->ends.event_tx);
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  if (v) hosted->session = *v;
  co_return hosted;
}

/// Privacy mode whose switching on waits until the test opens the gate, as a slow X server
/// would; every call is recorded.
class GatedPrivacy final : public input::PrivacyControl {
public:
  Result<void> set_privacy(bool on) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(on);
    if (on) gate_.wait(lock, [this] { return open_; });
    active_ = on;
    return {};
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }
  std::vector<bool> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool active() const {
    std::lock_guard lock(mutex_);
    return active_;
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable gate_;
  bool open_ = false;
  bool active_ = false;
  std::vector<bool> calls_;
};

}  // namespace tw::session::testing
