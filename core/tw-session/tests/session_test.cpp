// Host and viewer sessions over real QUIC on loopback: each side against a hand-written peer for
// admission, then both real sides against each other with the platform's stand-ins on the host
// and the real H.264 encoder and decoder.

#include "session_fixture.hpp"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "tw/common/encoding.hpp"
#include "tw/common/labels.hpp"
#include "tw/files/client.hpp"
#include "tw/files/server.hpp"

namespace tw::session {
namespace {

using namespace testing;
using platform::testing::Call;
using platform::testing::FakePlatform;
using HostResult = std::expected<HostSessionOutcome, SessionError>;

/// A host session running as a task; its result lands in `outcome`. `cancel` cancels it, after
/// which it ends with the cancellation (`cancelled`) instead of a result.
struct HostTask {
  // Empty while the session runs. The completion handler shares it and fills it on a cancellation
  // too, which `finished` relies on to stop waiting.
  std::shared_ptr<std::optional<HostResult>> outcome = std::make_shared<std::optional<HostResult>>();
  // The spawned session's cancellation slot refers to this signal, and the completion handler
  // doesn't own it, so the HostTask has to live until the session has completed.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  // Written by the completion handler when the session ended with `operation_aborted`, so it has a
  // meaning only after `finished` has returned true.
  std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);

  // Spawns the session on the World's loop without waiting for it. The session is still before or
  // in admission when this returns, so callers go on to play the viewer's part and later wait with
  // `finished`.
  void start(World& w, HostSessionConfig config, std::shared_ptr<Connection> conn, platform::HostMedia media) {
    auto body = host_session(std::move(config), std::move(conn), std::move(media));
    // Asio calls this once, with an exception or with a result. After an exception `r` is a
    // default value without meaning, but it is stored all the same so that waiters see an end. An
    // exception other than the cancellation leaves `*cancelled` false and fails the test.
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
  // Returns false when `limit` passes before the session has ended. It says nothing about how the
  // session ended; that is in `text` and `cancelled`.
  asio::awaitable<bool> finished(std::chrono::milliseconds limit = 8000ms) {
    // A named predicate: GCC 12 destroys closures that are temporaries of a co_await twice.
    auto out = outcome;
    const auto done = [out] { return out->has_value(); };
    const bool finished = co_await eventually(done, limit);
    co_return finished;
  }
  // Folds the three states into one string that tests can compare: "(running)" while there is no
  // outcome, the reason of a session that ran and ended, such as "viewer left", or the text of the
  // error, such as "rejected: expected hello".
  std::string text() const {
    if (!outcome->has_value()) return "(running)";
    return **outcome ? (**outcome)->reason : (**outcome).error().text();
  }
};

// Both ends of one pair. `viewer` stays null when the viewer's start failed, so tests assert it
// before they use it. The connections are kept beside the sessions so that a test can close them,
// read their statistics or send raw datagrams underneath.
struct Running {
  std::shared_ptr<Connection> host_conn, viewer_conn;
  std::shared_ptr<ViewerSession> viewer;
  ViewerEnds ends;
  HostTask host;
};

/// A host session with the platform's media and a real viewer session against it.
asio::awaitable<std::unique_ptr<Running>> start_pair(World& w, FakePlatform& platform, HostSessionConfig config,
                                                     ViewerConfig vc) {
  // On the heap, so the object keeps its address while helpers that hold a `Running&` are
  // suspended and while ownership passes to the test.
  auto r = std::make_unique<Running>();
  auto conns = co_await w.connect();
  r->host_conn = conns.first;
  r->viewer_conn = conns.second;
  // The host has to be running before the viewer's start is awaited, because that start completes
  // only once the host has answered its hello.
  r->host.start(w, std::move(config), r->host_conn, platform.open_host_media().value());
  auto start = ViewerSession::start(r->viewer_conn, std::move(vc), decoder(), r->ends.frame_tx, r->ends.event_tx);
  auto v = co_await std::move(start);
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  if (v) r->viewer = *v;
  // The session has senders of its own. With the test's copies dropped, the channels close when
  // the session stops sending, and a waiting `recv` ends at once instead of running into its time
  // limit.
  r->ends.frame_tx.reset();
  r->ends.event_tx.reset();
  co_return r;
}

// Two layers are folded into one: the outer result is empty when the time runs out, the inner one
// when the channel has closed. Both come back as nullopt, so a caller can't tell which it was.
asio::awaitable<std::optional<ViewerFrame>> next_frame(Running& r, std::chrono::milliseconds limit = 5000ms) {
  auto recv = r.ends.frames.recv();
  auto f = co_await async::with_timeout(std::move(recv), limit);
  co_return f ? std::move(*f) : std::nullopt;
}

// Folds a timeout and a closed channel into nullopt as `next_frame` does. A call consumes one
// event, so a test has to read events in the order they come and leave none over for a later step.
asio::awaitable<std::optional<SessionEvent>> next_event(Running& r, std::chrono::milliseconds limit = 5000ms) {
  auto recv = r.ends.events.recv();
  auto e = co_await async::with_timeout(std::move(recv), limit);
  co_return e ? std::move(*e) : std::nullopt;
}

// Puts the message straight on the control channel and waits for room there. This goes past
// `send_input`, which keeps input in a queue of its own and turns moves into datagrams, so
// messages sent this way have a fixed order among themselves. A channel that takes no more
// messages fails the test.
asio::awaitable<void> send(Running& r, ViewerMsg msg) {
  auto s = r.viewer->control_tx.send(std::move(msg));
  {
    const bool awaited = static_cast<bool>(co_await std::move(s));
    EXPECT_TRUE(awaited);
  }
}

// The orderly end of a pair: the viewer leaves, then the host session has to complete. Checks on
// what the host does at its end, such as releasing held keys or locking, belong after this call.
asio::awaitable<void> leave(Running& r) {
  auto l = viewer_leave(r.viewer);
  co_await std::move(l);
  {
    const bool awaited = static_cast<bool>(co_await r.host.finished());
    EXPECT_TRUE(awaited);
  }
}

// Copies the calls of one name in the order they were recorded. The result may be empty, so
// callers first wait for a call before they use `front` or `back` on it.
std::vector<Call> calls_named(const platform::testing::RecordingInjector& injector, std::string_view op) {
  std::vector<Call> out;
  for (auto& c : injector.calls()) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

// Leaves out the calls whose place among the others isn't fixed by the order of input: moves come
// as datagrams beside the control stream, and the monitor rectangle is set by the host itself.
std::vector<Call> calls_except_moves(const platform::testing::RecordingInjector& injector) {
  std::vector<Call> out;
  for (auto& c : injector.calls()) {
    if (c.op != "mouse_move" && c.op != "set_monitor_rect") out.push_back(c);
  }
  return out;
}

/// A capturer with no monitors at all.
class NoMonitors final : public capture::Capturer {
public:
  std::vector<capture::MonitorInfo> monitors() const override { return {}; }
  Result<void> select_monitor(std::uint32_t) override { return fail("no such monitor"); }
  Result<std::optional<capture::CapturedFrame>> grab(std::chrono::nanoseconds) override { return fail("no monitors"); }
  std::vector<capture::RawMonitor> raw_monitors() const override { return {}; }
  // There is no monitor to name, but the interface wants a number. The host's `Welcome` is
  // expected to carry 0 here too, with a size of 0 by 0.
  std::uint32_t current_monitor() const override { return 0; }
};

// Registers the password anew and pairs the record with a limiter. Without one passed in, a new
// limiter starts at zero failures. A test that checks the lockout across sessions passes its own
// and keeps hold of it.
crypto::PasswordVerifier verifier_for(std::string_view password,
                                      std::shared_ptr<crypto::LoginLimiter> limiter = nullptr) {
  auto record = crypto::register_password(common::as_bytes(password));
  EXPECT_TRUE(record);
  return {std::move(*record), limiter ? limiter : std::make_shared<crypto::LoginLimiter>()};
}

// ---------------------------------------------------------------------------------------------
// Host admission against a hand-written viewer.

TEST(HostAdmission, RefusesWithTheReasonOfTheFirstFailedCheck) {
  World w;
  // A key that belongs to neither side. Tickets made with it are properly issued but name the
  // wrong host or the wrong viewer.
  const auto other = crypto::SigningKey::generate().value();
  // `first` is a function and not a finished message, so that tickets are issued when the case
  // runs. `reason` is compared twice: alone as the text of `Reject`, and behind "rejected: " as
  // the end of the host session.
  struct Case {
    const char* name;
    std::function<ViewerMsg(World&)> first;
    const char* reason;
  };
  const Case cases[] = {
      {"input first", [](World&) { return ViewerMsg{InputEvent{InputEvent::Key{30, false, true}}}; },
       "expected hello"},
      {"version 2", [](World& w) { return ViewerMsg{ViewerMsg::Hello{2, w.ticket(), kSessionId}}; },
       "unsupported protocol version"},
      {"not a ticket", [](World&) { return ViewerMsg{ViewerMsg::Hello{1, "a.b.c", kSessionId}}; }, "invalid ticket"},
      {"expired ticket",
       [](World& w) {
         // The claims fit this session and both keys, but with -10 as the last argument the ticket
         // has run out. It gets the same reason as a string that is no ticket at all.
         auto c = control_plane::TicketIssuer::claims_for(kSessionId, w.viewer_key.public_key(), w.host_key.public_key(),
                                                  "t-expired", -10);
         return ViewerMsg{ViewerMsg::Hello{1, w.cp.issue(c), kSessionId}};
       },
       "invalid ticket"},
      {"hello for another session", [](World& w) { return ViewerMsg{ViewerMsg::Hello{1, w.ticket(), "other"}}; },
       "ticket does not match this session"},
      {"ticket for another session",
       [](World& w) { return ViewerMsg{ViewerMsg::Hello{1, w.ticket("other"), kSessionId}}; },
       "ticket does not match this session"},
      {"ticket for another host",
       [&other](World& w) {
         // The ticket is right for the session and the viewer and names another host. A mismatch
         // of session, host or viewer gives one and the same text, so the answer doesn't tell
         // which field was wrong.
         auto c = control_plane::TicketIssuer::claims_for(kSessionId, w.viewer_key.public_key(), other.public_key(), "t-h");
         return ViewerMsg{ViewerMsg::Hello{1, w.cp.issue(c), kSessionId}};
       },
       "ticket does not match this session"},
      {"ticket for another viewer",
       [&other](World& w) {
         auto c = control_plane::TicketIssuer::claims_for(kSessionId, other.public_key(), w.host_key.public_key(), "t-v");
         return ViewerMsg{ViewerMsg::Hello{1, w.cp.issue(c), kSessionId}};
       },
       "ticket does not match this session"},
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      // Connection, platform and task are new for each case, while the World with its keys and its
      // record of used tickets is shared. That is why the record's size can be checked after each
      // refusal.
      FakePlatform platform;
      HostTask host;
      host.start(w, w.host_config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = c.first(w);
        co_await viewer.send(std::move(msg));
      }
      auto reject = co_await viewer.read_as<HostMsg::Reject>();
      CO_ASSERT(reject);
      EXPECT_EQ(reject->reason, c.reason);
      auto end = co_await viewer.read();
      EXPECT_FALSE(end) << "the host finishes the stream after the refusal";
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(host.text(), std::string("rejected: ") + c.reason);
      EXPECT_EQ(w.used->size(), 0u) << "no ticket got far enough to be spent";
    }
  });
}

// The first connection has its ticket accepted and then breaks the password exchange; the second
// shows the same ticket and is refused. A ticket is therefore spent before the password step, and
// a failure in that step doesn't give it back.
TEST(HostAdmission, TicketAdmitsOneConnectionEvenWhenThePasswordThenFails) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    const std::string ticket = w.ticket();
    const auto verifier = verifier_for("correct horse battery");
    // Makes a new config for each of the two sessions, but the copies of `verifier` share one
    // limiter, so its count covers both.
    auto config = [&] {
      auto c = w.host_config();
      c.password = verifier;
      return c;
    };
    {
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = ViewerMsg{ViewerMsg::Hello{1, ticket, kSessionId}};
        co_await viewer.send(std::move(msg));
      }
      {
        const bool awaited = static_cast<bool>(co_await viewer.read_as<HostMsg::PakeRequired>());
        CO_ASSERT(awaited);
      }
      {
        // "***" is not base64, so there is no request to work with. The host ends with a protocol
        // error here, whereas a request that decodes but is wrong is counted as an attempt and
        // answered with `Reject`.
        auto msg = ViewerMsg{ViewerMsg::PakeStart{"***"}};
        co_await viewer.send(std::move(msg));
      }
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      // Undecodable bytes end admission at once: no answer and no counted attempt.
      EXPECT_EQ(host.text(), "protocol: malformed message: bad base64");
      EXPECT_EQ(verifier.limiter->failures(), 0u);
    }
    auto host_conn_viewer_conn_pair = co_await w.connect();
    auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
    auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
    FakePlatform platform;
    HostTask host;
    host.start(w, config(), host_conn, platform.open_host_media().value());
    auto viewer = co_await RawViewer::open(*viewer_conn);
    {
      auto msg = ViewerMsg{ViewerMsg::Hello{1, ticket, kSessionId}};
      co_await viewer.send(std::move(msg));
    }
    auto reject = co_await viewer.read_as<HostMsg::Reject>();
    CO_ASSERT(reject);
    EXPECT_EQ(reject->reason, "ticket already used");
    {
      const bool awaited = static_cast<bool>(co_await host.finished());
      CO_ASSERT(awaited);
    }
  });
}

// Three viewers stop at successive steps: no stream, a stream without a whole message, and a hello
// without the start of the password exchange. The host's error has to name the step it was waiting
// in, so a single limit around the whole admission would not do.
TEST(HostAdmission, EachWaitHasItsOwnTimeLimit) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    const auto verifier = verifier_for("correct horse battery");
    auto config = [&] {
      auto c = w.host_config();
      // Short, so that the three waits take about 0.6 seconds together. `finished` waits up to 8
      // seconds, so a step without a limit shows up as a failed assertion and not as a hang.
      c.handshake_timeout = 200ms;
      c.password = verifier;
      return c;
    };
    {  // no control stream
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(host.text(), "timeout waiting for control stream");
    }
    {  // a stream, but no complete hello
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      // In QUIC a peer learns of a new stream from the first data sent on it. Two bytes are enough
      // to get the host past its wait for the stream, but they don't make a complete message, so
      // the next wait runs out.
      const std::uint8_t part[2] = {0, 0};
      auto write = viewer.control.send->write_all(part);
      co_await std::move(write);
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(host.text(), "timeout waiting for hello");
    }
    {  // no pake start
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
        co_await viewer.send(std::move(msg));
      }
      {
        // Seeing `PakeRequired` proves that the hello and its ticket were accepted, so the timeout
        // that follows belongs to the password step.
        const bool awaited = static_cast<bool>(co_await viewer.read_as<HostMsg::PakeRequired>());
        CO_ASSERT(awaited);
      }
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(host.text(), "timeout waiting for pake start");
    }
  });
}

TEST(HostAdmission, PasswordRightWrongAndLockedOutAcrossSessions) {
  World w;
  // Lives outside the sessions, as it would on a host that serves many: the lockout has to hold
  // from one connection to the next.
  auto limiter = std::make_shared<crypto::LoginLimiter>();
  const auto verifier = verifier_for("correct horse battery", limiter);
  auto config = [&] {
    auto c = w.host_config();
    c.password = verifier;
    return c;
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    // One whole login over a new connection and a new platform. It returns the viewer's text and
    // the host's text once both are done, so the next attempt can't overlap this one. What carries
    // over between attempts is the limiter and the World.
    auto attempt = [&](std::string password) -> asio::awaitable<std::pair<std::string, std::string>> {
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      ViewerEnds ends;
      auto start = ViewerSession::start(viewer_conn, w.viewer_config(password), decoder(), ends.frame_tx, ends.event_tx);
      auto v = co_await std::move(start);
      std::string viewer_text = v ? "started" : v.error().text();
      if (v) {
        auto l = viewer_leave(*v);
        co_await std::move(l);
      } else {
        // A failed start leaves no session that could say goodbye, so the connection is closed
        // directly.
        viewer_conn->close(0, "viewer left");
      }
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        EXPECT_TRUE(awaited);
      }
      co_return std::pair{viewer_text, host.text()};
    };

    auto wrong = co_await attempt("wrong horse battery");
    EXPECT_EQ(wrong.first, "rejected: wrong password");
    EXPECT_EQ(limiter->failures(), 1u) << "counted when the exchange started";
    auto right = co_await attempt("correct horse battery");
    EXPECT_EQ(right.first, "started");
    EXPECT_EQ(right.second, "viewer left");
    EXPECT_EQ(limiter->failures(), 0u) << "a success clears the count";

    // The success above set the count to 0, and these six raise it to 6. As all six were counted,
    // none of them was turned away by the lock. The next attempt is the first to meet it, and it
    // is refused although its password is right.
    for (int i = 0; i < 6; ++i) (void)co_await attempt("wrong horse battery");
    auto locked = co_await attempt("correct horse battery");
    EXPECT_TRUE(locked.first.starts_with("rejected: too many attempts; locked for ")) << locked.first;
    EXPECT_TRUE(locked.first.ends_with("s"));
    EXPECT_EQ(limiter->failures(), 6u) << "a locked-out host counts no attempt";
  });
}

// The password exchange against a viewer that deviates at one step: what the host answers, what
// it ends with, and how many attempts the limiter counts.
TEST(HostAdmission, PasswordExchangeAdmitsOnlyTheFinishOfThisExchange) {
  World w;
  const std::string password = "correct horse battery";
  // What the viewer sends where `PakeStart` is due. With a value other than `honest` the host
  // refuses at once, so `Finish` is `none` in those cases.
  enum class Start { honest, hello, finish_first, short_request };
  // What the viewer sends after the host's response; it is looked at only after an honest start.
  // `none` sends nothing, so the host runs into its time limit.
  enum class Finish { honest, replayed, forged, not_base64, start_again, none };
  struct Case {
    const char* name;
    Start start;
    Finish finish;
    const char* reject;  // the host's `Reject`; none: no refusal is written
    const char* host;    // how the host session ends
    std::uint32_t failures;
    // Used as the host's handshake limit. It is long enough that the other cases don't time out by
    // accident; the case that is meant to time out sets 500 ms to keep the test short.
    std::chrono::milliseconds limit = 5000ms;
  };
  // The order matters: the honest exchange has to come first, because its finalization is kept and
  // replayed in a later case. `failures` is 1 once a request has been decoded, even one of the
  // wrong size, and 0 when no `PakeStart` came or when the login succeeded and cleared the count.
  const Case cases[] = {
      {"honest exchange", Start::honest, Finish::honest, nullptr, "viewer left", 0},
      {"hello again instead of the start", Start::hello, Finish::none, "password required",
       "rejected: password required", 0},
      {"finish before the start", Start::finish_first, Finish::none, "password required",
       "rejected: password required", 0},
      {"request of the wrong size", Start::short_request, Finish::none, "authentication failed",
       "rejected: authentication failed", 1},
      {"forged finalization", Start::honest, Finish::forged, "authentication failed",
       "rejected: authentication failed", 1},
      {"finalization of the earlier exchange", Start::honest, Finish::replayed, "authentication failed",
       "rejected: authentication failed", 1},
      {"finalization not base64", Start::honest, Finish::not_base64, "authentication failed",
       "rejected: authentication failed", 1},
      {"a second start instead of the finish", Start::honest, Finish::start_again, "authentication failed",
       "rejected: authentication failed", 1},
      {"no finish", Start::honest, Finish::none, nullptr, "timeout waiting for pake finish", 1, 500ms},
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    std::string earlier_finish;  // the honest exchange's, replayed later
    // One record serves all cases, so the replayed finalization fails because it belongs to
    // another exchange, not because the password was registered anew.
    const auto record = verifier_for(password).record;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      FakePlatform platform;
      auto config = w.host_config();
      // A new limiter for each case lets `failures` be an absolute number and keeps the refused
      // cases from adding up to a lockout. The handle taken from it below is needed because the
      // config is moved into the session.
      config.password = crypto::PasswordVerifier{record, std::make_shared<crypto::LoginLimiter>()};
      config.handshake_timeout = c.limit;
      const auto limiter = config.password->limiter;
      HostTask host;
      host.start(w, std::move(config), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
        co_await viewer.send(std::move(msg));
      }
      {
        const bool awaited = static_cast<bool>(co_await viewer.read_as<HostMsg::PakeRequired>());
        CO_ASSERT(awaited);
      }

      // `first` is the request for the host and `second` is the viewer's own state, which is used
      // up when the login is finished. The request is also put into a `PakeFinish` to try a finish
      // that comes before the start.
      auto login = crypto::viewer_login_start(common::as_bytes(std::string_view(password))).value();
      const std::string request = common::base64_encode(login.first);
      {
        ViewerMsg msg{ViewerMsg::PakeStart{request}};
        if (c.start == Start::hello) msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
        if (c.start == Start::finish_first) msg = ViewerMsg{ViewerMsg::PakeFinish{request}};
        // Ten bytes are valid base64 but not the size of a request. The host gets past decoding,
        // counts the attempt and then refuses, which is why this case expects one failure.
        if (c.start == Start::short_request) msg = ViewerMsg{ViewerMsg::PakeStart{common::base64_encode(crypto::Bytes(10, 1))}};
        co_await viewer.send(std::move(msg));
      }
      if (c.start == Start::honest) {
        auto response = co_await viewer.read_as<HostMsg::PakeResponse>();
        CO_ASSERT(response);
        const auto ke2 = common::base64_decode(response->response).value();
        // Both ends of a TLS connection derive the same 32 bytes from the same label, so the login
        // is tied to this connection; the session id behind them ties it to this session. The host
        // has to build the same bytes in the same order, or the honest exchange would fail.
        auto context = viewer_conn->export_keying_material(labels::kExporter, {}, 32).value();
        context.insert(context.end(), kSessionId.begin(), kSessionId.end());
        auto finished = crypto::viewer_login_finish(std::move(login.second),
                                                    common::as_bytes(std::string_view(password)), ke2, context);
        CO_ASSERT(finished.has_value());  // the viewer's side of the exchange succeeds
        std::optional<ViewerMsg> msg;
        switch (c.finish) {
          case Finish::honest:
            // Kept beyond this pass of the loop for the replay case, which runs over another
            // connection.
            earlier_finish = common::base64_encode(finished->first);
            msg = ViewerMsg{ViewerMsg::PakeFinish{earlier_finish}};
            break;
          case Finish::replayed:
            msg = ViewerMsg{ViewerMsg::PakeFinish{earlier_finish}};
            break;
          case Finish::forged:
            // The right length with made-up content, so a check of the length alone would let it
            // through.
            msg = ViewerMsg{ViewerMsg::PakeFinish{common::base64_encode(crypto::Bytes(crypto::kKe3Size, 0x5A))}};
            break;
          case Finish::not_base64:
            // At this step bad base64 is answered like a failed login, with a `Reject`. In a
            // `PakeStart` the same text ends the session as a protocol error.
            msg = ViewerMsg{ViewerMsg::PakeFinish{"***"}};
            break;
          case Finish::start_again:
            msg = ViewerMsg{ViewerMsg::PakeStart{request}};
            break;
          case Finish::none:
            break;
        }
        if (msg) co_await viewer.send(std::move(*msg));
      }

      // The case without a finish takes neither branch: the host writes no refusal and no welcome,
      // and the test goes straight on to wait for its timeout.
      if (c.reject) {
        auto reject = co_await viewer.read_as<HostMsg::Reject>();
        CO_ASSERT(reject);
        EXPECT_EQ(reject->reason, c.reject);
      } else if (c.finish == Finish::honest) {
        // The welcome is the proof that the login was accepted. `Bye` then ends the session in
        // order, which gives the expected "viewer left".
        const bool welcomed = static_cast<bool>(co_await viewer.read_as<HostMsg::Welcome>());
        CO_ASSERT(welcomed);
        auto msg = ViewerMsg{ViewerMsg::Bye{}};
        co_await viewer.send(std::move(msg));
      }
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(host.text(), c.host);
      EXPECT_EQ(limiter->failures(), c.failures) << "counted once the request decodes; only a success clears it";
      viewer_conn->close(0, "viewer left");
    }
  });
}

TEST(HostAdmission, WelcomeCarriesPermissionsMonitorsAndTheConfiguredFrameRate) {
  World w;
  struct Case {
    const char* mode;
    Permissions configured;
    Permissions granted;
  };
  const Permissions all{true, true, true, true, true, true};
  // The first flag is granted even where it is configured off, as the last case shows. In the
  // other modes the second and the sixth flag are cleared although they are configured on. "Full"
  // counts as such a mode, so only the exact spelling "full" gives full control; a misspelt mode
  // gives less and not more.
  const Case cases[] = {
      {"full", all, all},
      {"view", all, {true, false, true, true, true, false}},
      {"Full", all, {true, false, true, true, true, false}},
      {"full", {false, true, false, false, false, true}, {true, true, false, false, false, true}},
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      // The main monitor has index 1 and is not the first in the list, so a host that just took
      // the first one would fail the checks for monitor 1 and its 640 by 360.
      FakePlatform platform({{"LEFT", 0, 0, 0, 320, 240, false}, {"MAIN", 1, 320, 0, 640, 360, true}});
      auto config = w.host_config();
      config.mode = c.mode;
      config.permissions = c.configured;
      config.max_fps = 60;
      config.quality = QualityPreset::speed;  // caps the rate at 30, not what Welcome says
      HostTask host;
      host.start(w, std::move(config), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
        co_await viewer.send(std::move(msg));
      }
      auto welcome = co_await viewer.read_as<HostMsg::Welcome>();
      CO_ASSERT(welcome);
      EXPECT_EQ(welcome->permissions, c.granted);
      EXPECT_EQ(welcome->monitors.size(), 2u);
      EXPECT_EQ(welcome->monitor, 1u);
      EXPECT_EQ(welcome->width, 640u);
      EXPECT_EQ(welcome->height, 360u);
      EXPECT_EQ(welcome->fps, 60u);
      viewer_conn->close(0, "viewer left");
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
    }

    // A host without monitors still admits the viewer.
    auto host_conn_viewer_conn_pair = co_await w.connect();
    auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
    auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
    FakePlatform platform;
    auto media = platform.open_host_media().value();
    // Replaced before the session takes over the media, so the host finds no monitors from its
    // first look on.
    media.capturer = std::make_unique<NoMonitors>();
    HostTask host;
    host.start(w, w.host_config(), host_conn, std::move(media));
    auto viewer = co_await RawViewer::open(*viewer_conn);
    {
      auto msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
      co_await viewer.send(std::move(msg));
    }
    auto welcome = co_await viewer.read_as<HostMsg::Welcome>();
    CO_ASSERT(welcome);
    EXPECT_TRUE(welcome->monitors.empty());
    EXPECT_EQ(welcome->monitor, 0u);
    EXPECT_EQ(welcome->width, 0u);
    EXPECT_EQ(welcome->height, 0u);
    {
      auto msg = ViewerMsg{ViewerMsg::Bye{}};
      co_await viewer.send(std::move(msg));
    }
    {
      const bool awaited = static_cast<bool>(co_await host.finished());
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(host.text(), "viewer left");
  });
}

// ---------------------------------------------------------------------------------------------
// Viewer admission against a hand-written host.

/// The host's side written by hand: takes the control stream and `Hello`, then follows a script.
struct RawHost {
  transport::BiStream control;
  // Not owned: the caller has to keep the connection alive for as long as this object is used.
  Connection* conn = nullptr;

  // Gives nullopt only when no stream came. A first message that isn't `Hello` fails the test, but
  // the host is returned all the same. In both cases that message has been read, so a script
  // starts with what the viewer sends next.
  static asio::awaitable<std::optional<RawHost>> accept(Connection& c) {
    auto accept = c.accept_bi();
    auto s = co_await std::move(accept);
    if (!s) co_return std::nullopt;
    RawHost h{std::move(*s), &c};
    auto hello = co_await h.read();
    EXPECT_TRUE(hello && std::holds_alternative<ViewerMsg::Hello>(hello->value));
    co_return h;
  }
  // `msg` belongs to this coroutine and lives until the write has been awaited. A failed write
  // fails the test here, so the scripts don't check it themselves.
  asio::awaitable<void> send(HostMsg msg) {
    auto w = write_host_msg(*control.send, msg);
    {
      const bool awaited = static_cast<bool>(co_await std::move(w));
      EXPECT_TRUE(awaited);
    }
  }
  asio::awaitable<ProtocolResult<ViewerMsg>> read() {
    auto r = read_viewer_msg(*control.recv);
    co_return co_await std::move(r);
  }
  /// Tells the viewer that this host wants a password.
  asio::awaitable<void> require_password() {
    auto msg = HostMsg{HostMsg::PakeRequired{}};
    co_await send(std::move(msg));
  }
  // The bytes that both sides feed into the login: 32 exported from the TLS connection, then the
  // session id. The viewer derives the same ones from its end, so an exchange can't be finished
  // over another connection or for another session.
  std::vector<std::uint8_t> context() const {
    auto b = conn->export_keying_material(labels::kExporter, {}, 32).value();
    b.insert(b.end(), kSessionId.begin(), kSessionId.end());
    return b;
  }
  /// Answers one `PakeStart` for `record`; true when the viewer's `PakeFinish` checks out.
  asio::awaitable<bool> exchange(const crypto::PasswordRecord& record) {
    co_await require_password();
    auto start = co_await read();
    // A failed read and a message of another kind both end the exchange with false. The check
    // after the response does the same, which is how a viewer that gives up over a wrong password
    // looks from here.
    if (!start || !std::holds_alternative<ViewerMsg::PakeStart>(start->value)) co_return false;
    auto ke1 = common::base64_decode(std::get<ViewerMsg::PakeStart>(start->value).request).value();
    auto ctx = context();
    // `first` goes to the viewer; `second` is the host's state for this one exchange and is used
    // up when the finish is checked. Both steps need the same `ctx`.
    auto answer = crypto::host_login_start(record, ke1, ctx).value();
    {
      auto msg = HostMsg{HostMsg::PakeResponse{common::base64_encode(answer.first)}};
      co_await send(std::move(msg));
    }
    auto finish = co_await read();
    if (!finish || !std::holds_alternative<ViewerMsg::PakeFinish>(finish->value)) co_return false;
    auto ke3 = common::base64_decode(std::get<ViewerMsg::PakeFinish>(finish->value).finalization).value();
    co_return crypto::host_login_finish(std::move(answer.second), ke3, ctx).has_value();
  }
};

// Grants all but the fifth permission and reports monitor 0 with 64 by 48 at 30 frames a second,
// whatever list is passed, even an empty one.
HostMsg welcome_msg(std::vector<MonitorInfo> monitors) {
  return HostMsg{HostMsg::Welcome{{true, true, true, true, false, true}, std::move(monitors), 0, 64, 48, 30}};
}

// The plain case with one monitor that agrees with the size in the message. A call with `{}` picks
// the other overload and so sends an empty list.
HostMsg welcome_msg() {
  std::vector<MonitorInfo> one;
  one.push_back(MonitorInfo{0, std::string("A"), 64, 48, true});
  return welcome_msg(std::move(one));
}

// A script plays the host from the hello on, and `result` is the text that the viewer's start
// comes back with. With a hand-written host the test can also give answers that are out of place
// in the exchange.
TEST(ViewerAdmission, ReportsEachWayTheHostCanAnswer) {
  World w;
  auto record = crypto::register_password(common::as_bytes(std::string_view("correct horse battery"))).value();
  using Script = std::function<asio::awaitable<void>(RawHost&)>;
  struct Case {
    const char* name;
    // Nullopt stands for a viewer without a password. It has to give up when the host asks for
    // one, since there is nothing to start the exchange with.
    std::optional<std::string> password;
    Script script;
    const char* result;
  };
  const Case cases[] = {
      {"rejected", std::nullopt,
       [](RawHost& h) -> asio::awaitable<void> {
         auto msg = HostMsg{HostMsg::Reject{"no thanks"}};
         co_await h.send(std::move(msg));
       },
       "rejected: no thanks"},
      {"password needed, none given", std::nullopt,
       [](RawHost& h) -> asio::awaitable<void> {
         co_await h.require_password();
         // The viewer has given up by now, so this read ends when the test closes the viewer's
         // connection. A `PakeStart` arriving instead would fail the check.
         auto next = co_await h.read();
         EXPECT_FALSE(next) << "the viewer sends nothing more";
       },
       "rejected: this device requires a password"},
      {"silent host", std::nullopt, [](RawHost&) -> asio::awaitable<void> { co_return; },
       "timeout waiting for host welcome"},
      {"unexpected answer", std::nullopt,
       [](RawHost& h) -> asio::awaitable<void> {
         auto msg = HostMsg{HostMsg::Restarting{}};
         co_await h.send(std::move(msg));
       },
       "rejected: unexpected message Restarting"},
      {"no pake response", std::string("correct horse battery"),
       [](RawHost& h) -> asio::awaitable<void> { co_await h.require_password(); },
       "timeout waiting for pake response"},
      {"bad base64", std::string("correct horse battery"),
       [](RawHost& h) -> asio::awaitable<void> {
         co_await h.require_password();
         (void)co_await h.read();
         {
           auto msg = HostMsg{HostMsg::PakeResponse{"***"}};
           co_await h.send(std::move(msg));
         }
       },
       "protocol: malformed message: bad base64"},
      {"welcome during the password check", std::string("correct horse battery"),
       [](RawHost& h) -> asio::awaitable<void> {
         // The viewer's `PakeStart` is read first, so that the welcome arrives while the viewer
         // waits for the response. Accepting it there would let a host skip the exchange that it
         // has asked for itself.
         co_await h.require_password();
         (void)co_await h.read();
         {
      auto welcome = welcome_msg();
      co_await h.send(std::move(welcome));
    }
       },
       "rejected: unexpected message during password check"},
      {"wrong password", std::string("wrong horse battery"),
       [&record](RawHost& h) -> asio::awaitable<void> {
         {
           // The viewer can tell from the host's response that its password doesn't fit. It stops
           // there, no finish comes, and `exchange` returns false.
           const bool awaited = static_cast<bool>(co_await h.exchange(record));
           EXPECT_FALSE(awaited) << "no PakeFinish is sent";
         }
       },
       "rejected: wrong password"},
      {"two exchanges", std::string("correct horse battery"),
       [&record](RawHost& h) -> asio::awaitable<void> {
         {
           // A finished exchange doesn't have to be followed by the welcome: the viewer must also
           // answer a second `PakeRequired`, with a new request and a new finish, before it is let
           // in.
           const bool awaited = static_cast<bool>(co_await h.exchange(record));
           EXPECT_TRUE(awaited);
         }
         {
           const bool awaited = static_cast<bool>(co_await h.exchange(record));
           EXPECT_TRUE(awaited);
         }
         {
      auto welcome = welcome_msg({});
      co_await h.send(std::move(welcome));
    }
       },
       "started"},
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto host_conn_viewer_conn_pair = co_await w.connect();
      auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
      auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
      auto host_side = [&c, host_conn]() -> asio::awaitable<void> {
        // `h` stays in this coroutine's frame until the connection closes, and the control stream
        // with it. The silent host needs this, as its script returns at once.
        auto h = co_await RawHost::accept(*host_conn);
        if (h) co_await c.script(*h);
        auto wait = host_conn->closed();
        co_await std::move(wait);
      };
      asio::co_spawn(w.io, host_side(), asio::detached);
      ViewerEnds ends;
      auto config = w.viewer_config(c.password);
      // The limit for one step of the viewer's admission, kept short because two of the scripts
      // let it run out.
      config.step_timeout = 300ms;
      auto start = ViewerSession::start(viewer_conn, config, decoder(), ends.frame_tx, ends.event_tx);
      auto v = co_await std::move(start);
      EXPECT_EQ(v ? std::string("started") : v.error().text(), c.result);
      if (v) {
        auto l = viewer_leave(*v);
        co_await std::move(l);
      }
      viewer_conn->close(0, "viewer left");
      // `host_side` uses its captures again after the connection has closed, and a coroutine reads
      // them from its lambda, which dies at the end of this pass. The pause lets it finish before
      // that.
      co_await sleep(20ms);
    }
  });
}

TEST(ViewerSession, ReportsWhatTheHostSaysAndSendsMiceAsNumberedDatagrams) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto host_conn_viewer_conn_pair = co_await w.connect();
    auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
    auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
    std::optional<RawHost> host;
    // The hand-written host admits the viewer as soon as the hello has come.
    auto accept = [&]() -> asio::awaitable<void> {
      // `host` is set before the welcome is sent, so once the viewer's start has succeeded the
      // test can use it without a check.
      host = co_await RawHost::accept(*host_conn);
      auto welcome = welcome_msg({});
      co_await host->send(std::move(welcome));
    };
    asio::co_spawn(w.io, accept(), asio::detached);
    ViewerEnds ends;
    auto start = ViewerSession::start(viewer_conn, w.viewer_config(), decoder(), ends.frame_tx, ends.event_tx);
    auto v = co_await std::move(start);
    CO_ASSERT(v);
    auto session = *v;
    EXPECT_TRUE(session->monitors.empty());
    ends.frame_tx.reset();
    // Needed for the loop below, which waits without a time limit and ends only when the channel
    // closes; a sender kept here would hold it open.
    ends.event_tx.reset();

    {
      auto msg = HostMsg{HostMsg::Chat{"hi"}};
      co_await host->send(std::move(msg));
    }
    {
      auto welcome = welcome_msg();
      co_await host->send(std::move(welcome));
    }  // stray: ignored
    {
      auto msg = HostMsg{HostMsg::MonitorChanged{1, 2560, 1440}};
      co_await host->send(std::move(msg));
    }
    {
      auto msg = HostMsg{HostMsg::Bye{}};
      co_await host->send(std::move(msg));
    }
    std::vector<SessionEvent> got;
    for (;;) {
      auto recv = ends.events.recv();
      auto e = co_await std::move(recv);
      if (!e) break;  // the reader has stopped: nothing more is read
      got.push_back(std::move(*e));
    }
    // Chat, monitor and end come through in the order they were sent. The second welcome, which
    // announced a monitor, leaves no event between them.
    EXPECT_EQ(got, (std::vector<SessionEvent>{{SessionEvent::Chat{"hi"}},
                                              {SessionEvent::MonitorChanged{1, 2560, 1440}},
                                              {SessionEvent::Ended{"host ended the session"}}}));

    // Numbers start at 0 and go up by one with each datagram. Each datagram is read before the
    // next move is made, so that the two don't collapse into one. The host has already said `Bye`,
    // yet moves still go out, because the viewer hasn't left.
    for (std::uint16_t expected_seq : {0, 1}) {
      EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{10, expected_seq}}));
      auto read = host_conn->read_datagram();
      auto d = co_await std::move(read);
      CO_ASSERT(d);
      auto m = parse_mouse_datagram(*d);
      CO_ASSERT(m);
      EXPECT_EQ(*m, (MouseDatagram{expected_seq, 10, expected_seq}));
    }

    auto l = viewer_leave(session);
    co_await std::move(l);
    // This is the first message on the control stream since the hello, which shows that the moves
    // above didn't use that stream.
    auto bye = co_await host->read();
    EXPECT_TRUE(bye && std::holds_alternative<ViewerMsg::Bye>(bye->value));
    // Once the viewer has left, a request has to come back with an error, neither waiting nor
    // vanishing unnoticed.
    auto after = viewer_request_keyframe(session);
    auto r = co_await std::move(after);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().text(), "session closed");
    {
      const bool awaited = static_cast<bool>(co_await eventually([&] { return viewer_is_closed(session); }));
      EXPECT_TRUE(awaited);
    }
  });
}

// Covers two promises of `send_input`: a move doesn't wait behind a blocked control stream, and
// keys that have to wait there are neither lost nor reordered. The hand-written host brings the
// blockage about simply by not reading.
TEST(ViewerSession, MouseMovesPassAStalledControlStreamAndOtherInputKeepsItsOrder) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto host_conn_viewer_conn_pair = co_await w.connect();
    auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
    auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
    std::optional<RawHost> host;
    auto accept = [&]() -> asio::awaitable<void> {
      host = co_await RawHost::accept(*host_conn);
      auto welcome = welcome_msg();
      co_await host->send(std::move(welcome));
    };
    asio::co_spawn(w.io, accept(), asio::detached);
    ViewerEnds ends;
    auto start = ViewerSession::start(viewer_conn, w.viewer_config(), decoder(), ends.frame_tx, ends.event_tx);
    auto v = co_await std::move(start);
    CO_ASSERT(v);
    auto session = *v;
    // The host reads nothing yet: the second text outruns the control stream's credit, the
    // writer stops there, the control channel stays full and keys queue behind it.
    const std::string big(1'000'000, 'x');
    // Nothing is awaited between these sends and the filling loop below, so the session's writer
    // gets no turn in between. The first large texts are in front, and small requests take up what
    // room is left.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(session->control_tx.try_send(ViewerMsg{ViewerMsg::Clipboard{big}}), async::TrySend::sent);
    while (session->control_tx.try_send(ViewerMsg{ViewerMsg::RequestKeyframe{}}) == async::TrySend::sent) {
    }
    const std::vector<std::uint16_t> keys = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    // True although the control channel is full: the session takes the keys into a queue behind
    // the channel.
    for (auto k : keys) EXPECT_TRUE(session->send_input(InputEvent{InputEvent::Key{k, false, true}}));

    // Moves made while the executor is busy collapse into the newest; the next one gets the next
    // number.
    EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{1, 1}}));
    EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{2, 2}}));
    // The moves {1, 1} and {2, 2} become one datagram with the number 0 and the position {2, 2},
    // so the replaced move used up no number. {3, 3} is sent only after that datagram has arrived;
    // made earlier, it would have replaced {2, 2} as well.
    for (const MouseDatagram expected : {MouseDatagram{0, 2, 2}, MouseDatagram{1, 3, 3}}) {
      auto read = host_conn->read_datagram();
      auto d = co_await async::with_timeout(std::move(read), 5s);
      CO_ASSERT(d && *d);
      EXPECT_EQ(parse_mouse_datagram(**d), expected);
      if (expected.seq == 0) {
        EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{3, 3}}));
      }
    }

    // Once the host reads, the keys arrive after everything queued before them, in their order.
    std::vector<std::uint16_t> got;
    // The texts and keyframe requests that were queued first are read and passed over. Input other
    // than a key fails the test, so a move that had strayed onto this stream would be noticed.
    while (got.size() < keys.size()) {
      auto m = co_await host->read();
      CO_ASSERT(m);
      if (const auto* input = std::get_if<ViewerMsg::Input>(&m->value)) {
        const auto* key = std::get_if<InputEvent::Key>(&input->value);
        CO_ASSERT(key);
        got.push_back(key->scancode);
      }
    }
    EXPECT_EQ(got, keys);
    auto l = viewer_leave(session);
    co_await std::move(l);
  });
}

// Leaving wants to send a goodbye through a channel that has no room and won't get any. It may
// wait for a while, but then has to close the session without it.
TEST(ViewerSession, LeavingNeverWaitsForEverOnAFullControlChannel) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto host_conn_viewer_conn_pair = co_await w.connect();
    auto host_conn = std::move(std::get<0>(host_conn_viewer_conn_pair));
    auto viewer_conn = std::move(std::get<1>(host_conn_viewer_conn_pair));
    std::optional<RawHost> host;
    // The hand-written host admits the viewer as soon as the hello has come.
    auto accept = [&]() -> asio::awaitable<void> {
      host = co_await RawHost::accept(*host_conn);
      auto welcome = welcome_msg();
      co_await host->send(std::move(welcome));
    };
    asio::co_spawn(w.io, accept(), asio::detached);
    ViewerEnds ends;
    auto start = ViewerSession::start(viewer_conn, w.viewer_config(), decoder(), ends.frame_tx, ends.event_tx);
    auto v = co_await std::move(start);
    CO_ASSERT(v);
    auto session = *v;
    // The host reads nothing: big texts stall the writer once the transport's send window is
    // full, then the channel fills.
    const std::string big(1'000'000, 'x');
    // Up to 14 million bytes. The results are ignored, because the channel may be full before the
    // last text.
    for (int i = 0; i < 14; ++i) (void)session->control_tx.try_send(ViewerMsg{ViewerMsg::Clipboard{big}});
    // Keep the channel full until no room has appeared for a while: the writer is stuck.
    bool stuck = false;
    // A round fills the channel, sleeps and tries one more message. If that finds the channel
    // still full, the writer has taken nothing for 300 ms and counts as stuck. Otherwise the next
    // round fills up again, for at most 100 rounds or about 30 seconds of sleep.
    for (int round = 0; round < 100 && !stuck; ++round) {
      while (session->control_tx.try_send(ViewerMsg{ViewerMsg::RequestKeyframe{}}) == async::TrySend::sent) {
      }
      co_await sleep(300ms);
      stuck = session->control_tx.try_send(ViewerMsg{ViewerMsg::RequestKeyframe{}}) == async::TrySend::full;
    }
    CO_ASSERT(stuck);
    const auto t0 = std::chrono::steady_clock::now();
    auto l = viewer_leave(session);
    co_await std::move(l);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that leaving did give the writer a chance, the upper one that it gave
    // up by itself.
    EXPECT_GE(took, 1s) << "the writer never made room";
    EXPECT_LT(took, 5s);
    {
      const bool awaited = static_cast<bool>(co_await eventually([&] { return viewer_is_closed(session); }));
      EXPECT_TRUE(awaited);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Both real sides.

TEST(Session, VideoFlowsAndEitherSideEndsCleanly) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    {
      FakePlatform platform;
      auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
      CO_ASSERT(r->viewer);
      EXPECT_EQ(r->viewer->width, 640u);
      EXPECT_EQ(r->viewer->height, 360u);
      EXPECT_EQ(r->viewer->fps, 30u);
      auto first = co_await next_frame(*r);
      CO_ASSERT(first);
      EXPECT_TRUE(first->keyframe);
      // Frames are counted from 1. The first has to be a keyframe, because the decoder has no
      // earlier picture to build on.
      EXPECT_EQ(first->seq, 1u);
      EXPECT_EQ(first->picture->width, 640u);
      EXPECT_EQ(first->picture->height, 360u);
      for (int i = 0; i < 5; ++i) {
        auto f = co_await next_frame(*r);
        CO_ASSERT(f);
      }
      co_await leave(*r);
      EXPECT_EQ(r->host.text(), "viewer left");
      {
        const bool awaited = static_cast<bool>(co_await eventually([&] { return viewer_is_closed(r->viewer); }));
        EXPECT_TRUE(awaited);
      }
      // Read only after the viewer counts as closed, as there is no close information before the
      // connection has ended.
      auto info = r->viewer_conn->close_info();
      CO_ASSERT(info);
      EXPECT_EQ(info->code, 0u);
    }
    {
      // The host ends it: the viewer hears why, and the host's close carries "session ended".
      FakePlatform platform;
      auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
      CO_ASSERT(r->viewer);
      {
        // A second hello in an admitted session breaks the protocol. It is used here to make the
        // real host end the session by itself.
        auto msg = ViewerMsg{ViewerMsg::Hello{1, "again", kSessionId}};
        co_await send(*r, std::move(msg));
      }
      {
        const bool awaited = static_cast<bool>(co_await r->host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(r->host.text(), "protocol violation");
      std::optional<SessionEvent> ended;
      // Other events may come before the end, so up to ten are looked through. After a nullopt the
      // loop goes on, and the assertion below reports an end that didn't come.
      for (int i = 0; i < 10 && !ended; ++i) {
        auto e = co_await next_event(*r);
        if (e && std::holds_alternative<SessionEvent::Ended>(e->value)) ended = e;
      }
      CO_ASSERT(ended);
      EXPECT_EQ(std::get<SessionEvent::Ended>(ended->value).reason, "host ended the session");
      {
        const bool awaited = static_cast<bool>(co_await eventually([&] { return viewer_is_closed(r->viewer); }));
        CO_ASSERT(awaited);
      }
      auto info = r->viewer_conn->close_info();
      EXPECT_EQ(info->reason, "session ended");
      EXPECT_EQ(info->code, 0u);
    }
  });
}

// Follows input through both real sessions to the fake injector, then does so again after a change
// of monitor. Input other than moves has to arrive in the order it was sent; for the moves the
// test checks the position and the rectangle that the host set for the injector.
TEST(Session, InputArrivesInOrderAndThePointerFollowsTheShownMonitor) {
  World w;
  FakePlatform platform({{"MAIN", 0, 0, 0, 640, 360, true}, {"SIDE", 1, 640, 100, 320, 240, false}});
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
    CO_ASSERT(r->viewer);
    auto& inj = *platform.injector;
    const std::vector<InputEvent> events = {
        {InputEvent::MouseMove{100, 200}}, {InputEvent::Key{0x1E, false, true}}, {InputEvent::Key{0x1E, false, false}},
        {InputEvent::Button{0, true}},     {InputEvent::Button{7, true}},        {InputEvent::Wheel{0, -120}},
        {InputEvent::Text{"é"}},
    };
    for (const auto& e : events) EXPECT_TRUE(r->viewer->send_input(e));
    {
      // Of the seven events one is a move and button 7 is not passed on, which leaves five calls
      // in a fixed order. The move is waited for separately, because a datagram can overtake the
      // control stream or fall behind it.
      const bool awaited = static_cast<bool>(co_await eventually([&] { return calls_except_moves(inj).size() >= 5 && !calls_named(inj, "mouse_move").empty(); }));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(calls_except_moves(inj),
              (std::vector<Call>{{"key", {0x1E, 0, 1}, {}},
                                 {"key", {0x1E, 0, 0}, {}},
                                 {"button", {0, 1}, {}},
                                 {"wheel", {0, -120}, {}},
                                 {"text", {}, "é"}}));
    // The rectangle is x, y, width and height of the shown monitor. The host hands the position on
    // as it came and leaves it to the injector to place it inside this rectangle.
    EXPECT_EQ(calls_named(inj, "set_monitor_rect").front().args, (std::vector<std::int64_t>{0, 0, 640, 360}));
    EXPECT_EQ(calls_named(inj, "mouse_move").front().args, (std::vector<std::int64_t>{100, 200}));

    // After a monitor switch the same position lands on the other monitor.
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{1}};
      co_await send(*r, std::move(msg));
    }
    auto changed = co_await next_event(*r);
    CO_ASSERT(changed);
    EXPECT_EQ(*changed, (SessionEvent{SessionEvent::MonitorChanged{1, 320, 240}}));
    // Pictures of the old monitor may still be under way, so those that aren't 320 wide are
    // skipped. The first of the new size has to be a keyframe, since nothing decoded before it
    // fits.
    for (int i = 0; i < 30; ++i) {
      auto f = co_await next_frame(*r);
      CO_ASSERT(f);
      if (f->picture->width != 320) continue;
      EXPECT_TRUE(f->keyframe);
      break;
    }
    // The far right of the range at the top edge. Together with the earlier move this makes the
    // two calls awaited below.
    EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::MouseMove{65535, 0}}));
    {
      const bool awaited = static_cast<bool>(co_await eventually([&] { return calls_named(inj, "mouse_move").size() == 2; }));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(calls_named(inj, "set_monitor_rect").back().args, (std::vector<std::int64_t>{640, 100, 320, 240}));

    // Unknown monitors change nothing and get no answer: the next event answers the marker.
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{9}};
      co_await send(*r, std::move(msg));
    }
    {
      // Selecting the monitor that is shown already is answered too, so this serves as the marker:
      // had number 9 been answered, its event would come first.
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{1}};
      co_await send(*r, std::move(msg));
    }
    auto answer = co_await next_event(*r);
    EXPECT_EQ(answer, (SessionEvent{SessionEvent::MonitorChanged{1, 320, 240}}));
    // Leaving with a button held tests the host's end step. Key 0x1E was let go by the viewer
    // itself, so the button is all that is left to release.
    co_await leave(*r);
    // The left button is still down when the session ends (button 7 never reached the injector).
    EXPECT_EQ(inj.released(), (std::vector<Call>{{"button_up", {0}, {}}}));
  });
}

/// The engine's table of viewer sessions as the surface window's input path sees it.
class OneSession final : public ViewerSessions {
public:
  OneSession(std::string id, std::shared_ptr<ViewerSession> s) : id_(std::move(id)), session_(std::move(s)) {}
  // Returns a further owner, so the session can't disappear while an input task uses it. A wrong
  // id is an error and not a null pointer.
  Result<std::shared_ptr<ViewerSession>> viewer_session(std::string_view id) override {
    if (id != id_) return fail("no such session");
    return session_;
  }

private:
  std::string id_;
  std::shared_ptr<ViewerSession> session_;
};

// The input task gives no result back, so the test looks at the injector: 0x10 was meant for an
// unknown id and must not appear, and the two events of 0x11 must appear in the order they were
// handed in.
TEST(Session, InputTasksFindTheirSessionByIdAndDropEventsForOthers) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
    CO_ASSERT(r->viewer);
    OneSession table("s-1", r->viewer);
    viewer_input_task(table, "s-2", InputEvent{InputEvent::Key{0x10, false, true}});  // no such session
    viewer_input_task(table, "s-1", InputEvent{InputEvent::Key{0x11, false, true}});
    viewer_input_task(table, "s-1", InputEvent{InputEvent::Key{0x11, false, false}});
    {
      const bool awaited = co_await eventually([&] { return calls_named(*platform.injector, "key").size() == 2; });
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(calls_named(*platform.injector, "key"),
              (std::vector<Call>{{"key", {0x11, 0, 1}, {}}, {"key", {0x11, 0, 0}, {}}}));
    // The text of a transport error carries the prefix "transport: " in front of its message.
    EXPECT_EQ(error_text(SessionError::transport("session closed")).text(), "transport: session closed");
    co_await leave(*r);
    // A session that has ended takes no more events; the failure goes nowhere.
    viewer_input_task(table, "s-1", InputEvent{InputEvent::Key{0x12, false, true}});
  });
}

// Mouse numbers have 16 bits and start again at 0 after 65535. The host must go on accepting moves
// across that point and still drop those that are repeated or late, as datagrams can be.
TEST(Session, MouseDatagramsWrapAndStaleOnesAreDropped) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
    CO_ASSERT(r->viewer);
    auto& inj = *platform.injector;
    // Sets the number of the next move, which saves sending 65535 of them: the first move below
    // carries 65535 and the second 0.
    r->viewer->mouse_seq->store(65535);
    // 65535, then 0: one newer.
    for (std::uint16_t i : {1, 2}) {
      EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::MouseMove{i, i}}));
      // Waiting for each move keeps the second from replacing the first before it is sent, which
      // would leave the wrap untested.
      const bool awaited = static_cast<bool>(co_await eventually([&] { return calls_named(inj, "mouse_move").size() == i; }));
      CO_ASSERT(awaited);
    }
    // A repeated and an older number are dropped.
    (void)r->viewer_conn->send_datagram(encode_mouse_datagram({0, 3, 3}));
    (void)r->viewer_conn->send_datagram(encode_mouse_datagram({65000, 4, 4}));
    // These bytes must not be taken for a move. Just like the repeated 0 and the old 65000 before
    // them, they would raise the count above 3 if the host let them through.
    const std::uint8_t eight[8] = {0xA1, 0, 5, 0, 5, 0, 5, 0};
    (void)r->viewer_conn->send_datagram(eight);
    (void)r->viewer_conn->send_datagram(encode_mouse_datagram({1, 6, 6}));
    {
      const bool awaited = static_cast<bool>(co_await eventually([&] { return calls_named(inj, "mouse_move").size() == 3; }));
      CO_ASSERT(awaited);
    }
    // The third move may be recorded before a wrongly accepted datagram is, so a little time
    // passes before the final count.
    co_await sleep(50ms);
    auto moves = calls_named(inj, "mouse_move");
    EXPECT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves.back().args, (std::vector<std::int64_t>{6, 6}));
    co_await leave(*r);
  });
}

// The host limits how much input it passes on and drops the rest without a notice. With its clock
// stopped no allowance comes back, so the number that gets through is exact and doesn't depend on
// the speed of the machine.
TEST(Session, InputFloodIsCutSilently) {
  World w;
  FakePlatform platform;
  // Time stands still for the host, so the bucket never refills: the burst alone goes through.
  auto config = w.host_config();
  config.time = std::make_shared<async::VirtualTime>();
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    // Straight onto the control channel, so the marker below comes after every key.
    for (int i = 0; i < 4000; ++i) {
      // Down and up take turns, so 2000 of each are sent. `send` waits for room in the channel, so
      // what is missing at the injector was cut by the host and not lost on the viewer's side.
      auto msg = ViewerMsg{InputEvent{InputEvent::Key{0x1E, false, (i % 2) == 0}}};
      co_await send(*r, std::move(msg));
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};  // a marker after the burst
      co_await send(*r, std::move(msg));
    }
    // The marker goes through although the allowance for keys is used up, and its answer is the
    // first event. A notice about the flood would have come before it.
    auto marker = co_await next_event(*r);
    CO_ASSERT(marker);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::MonitorChanged>(marker->value)) << "no Denied for a flood";
    EXPECT_EQ(calls_named(*platform.injector, "key").size(), 600u) << "the bucket's burst, and not one key more";
    co_await leave(*r);
  });
}

/// Moves the host's time on by `d` and waits until the loop has handled what that woke: both
/// tickers (clipboard and rate) are asleep again and a marker sent after their ticks is answered.
asio::awaitable<void> pass_host_time(Running& r, async::VirtualTime& time, std::chrono::milliseconds d) {
  time.advance(d);
  // Two sleepers are the two tickers. A task added to the host session that also sleeps on this
  // clock would change the number, and this wait would then fail.
  const auto asleep = [&time] { return time.sleepers() == 2; };
  {
    const bool awaited = static_cast<bool>(co_await eventually(asleep));
    EXPECT_TRUE(awaited);
  }
  {
    auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};
    co_await send(r, std::move(msg));
  }
  // Takes exactly one event, which has to be the marker's answer. If the ticks made the host send
  // something, such as a clipboard echo, that would come first and fail the check here.
  auto marker = co_await next_event(r);
  EXPECT_TRUE(marker && std::holds_alternative<SessionEvent::MonitorChanged>(marker->value));
}

TEST(Session, ClipboardTravelsBothWaysWithoutEcho) {
  World w;
  FakePlatform platform;
  auto time = std::make_shared<async::VirtualTime>();
  auto config = w.host_config();
  config.time = time;
  run(w.io, [&]() -> asio::awaitable<void> {
    // Set before the session begins, so it is the text the host's first look finds. It must not be
    // sent, since nobody copied it during the session.
    platform.clipboard->set_by_other_program("already there");
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    {
      // The host writes this text to its own clipboard, so its next poll finds it there. It has to
      // know the text as the viewer's and not send it back.
      auto msg = ViewerMsg{ViewerMsg::Clipboard{"from the viewer"}};
      co_await send(*r, std::move(msg));
    }
    {
      const bool awaited = static_cast<bool>(co_await eventually([&] { return !platform.clipboard->writes().empty(); }));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(platform.clipboard->writes().front(), "from the viewer");
    // Two polls pass (one clipboard period each) and send nothing back.
    co_await pass_host_time(*r, *time, 300ms);
    co_await pass_host_time(*r, *time, 300ms);
    platform.clipboard->set_by_other_program("from the host");
    // `pass_host_time` would not do here: it expects the marker as the next event, while this tick
    // is meant to produce a clipboard event.
    time->advance(300ms);
    auto e = co_await next_event(*r);
    CO_ASSERT(e);
    // Neither the text there at the start nor the viewer's own text came back first.
    EXPECT_EQ(*e, (SessionEvent{SessionEvent::Clipboard{"from the host"}}));
    co_await leave(*r);
  });
}

// The limit is 4096 bytes in both directions. A longer text is dropped without an answer, and the
// chat goes on with the next one.
TEST(Session, ChatTravelsBothWaysWithinItsLimits) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> heard;
    auto chat_tx_chat_rx_pair = async::make_channel<std::string>(async::kUnbounded);
    auto chat_tx = std::move(std::get<0>(chat_tx_chat_rx_pair));
    auto chat_rx = std::move(std::get<1>(chat_tx_chat_rx_pair));
    auto config = w.host_config();
    // Runs inside the host session and writes to a local of this coroutine, so `heard` has to
    // exist until the session has ended.
    config.on_chat = [&heard](std::string t) { heard.push_back(std::move(t)); };
    config.local_chat = std::move(chat_rx);
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    {
      auto msg = ViewerMsg{ViewerMsg::Chat{"hi"}};
      co_await send(*r, std::move(msg));
    }
    {
      auto msg = ViewerMsg{ViewerMsg::Chat{std::string(4097, 'x')}};
      co_await send(*r, std::move(msg));
    }
    {
      // Sent after the text that is one byte too long. As control messages keep their order, its
      // arrival proves that the long one has been dealt with and wasn't just late.
      auto msg = ViewerMsg{ViewerMsg::Chat{"bye"}};
      co_await send(*r, std::move(msg));
    }
    {
      const bool awaited = static_cast<bool>(co_await eventually([&] { return heard.size() == 2; }));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"hi", "bye"}));

    (void)chat_tx.try_send(std::string(4097, 'y'));
    (void)chat_tx.try_send(std::string(4096, 'z'));
    // The text of 4097 bytes was queued first, so getting the one of 4096 as the first event shows
    // that the longer one was dropped and that the limit itself is still allowed.
    auto e = co_await next_event(*r);
    CO_ASSERT(e);
    EXPECT_EQ(*e, (SessionEvent{SessionEvent::Chat{std::string(4096, 'z')}}));
    chat_tx.reset();  // the host user's chat ends; the session goes on
    {
      // An ended chat channel must not be taken for the end of the session; the answer to this
      // marker shows that the host's loop still works.
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};
      co_await send(*r, std::move(msg));
    }
    auto after = co_await next_event(*r);
    CO_ASSERT(after);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::MonitorChanged>(after->value));
    co_await leave(*r);
  });
}

// Goes through the host's controls one by one and then leaves with privacy mode on and a key held.
// The end of the session has to undo both and lock the host, so the last checks come after
// `leave`.
TEST(Session, PrivacyRestartRecordingAndTheEndSteps) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    std::vector<bool> recording;
    auto config = w.host_config();
    config.privacy = platform.control;
    config.system_actions = platform.actions;
    config.on_recording = [&recording](bool on) { recording.push_back(on); };
    config.lock_on_end = true;
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::Key{0x2A, false, true}}));  // shift held

    {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
      co_await send(*r, std::move(msg));
    }
    {
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::PrivacyChanged{true}}));
    }
    EXPECT_TRUE(platform.privacy->active());
    {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      co_await send(*r, std::move(msg));
    }
    {
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Restarting{}}));
    }
    EXPECT_EQ(platform.actions->restarts(), 1);
    // From here on a restart fails although it is permitted. The viewer gets the same `Denied` as
    // for a restart that isn't allowed.
    platform.actions->fail_with("no");
    {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      co_await send(*r, std::move(msg));
    }
    {
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Denied{"restart"}}));
    }
    platform.actions->fail_with(std::nullopt);

    // Recording is refused while the host does not allow it, every time.
    for (int i = 0; i < 2; ++i) {
      {
        // Both requests have to be answered, even though they follow each other directly. The
        // limit that folds repeated denials into one, as it does for restarts, must not swallow
        // the second.
        auto msg = ViewerMsg{ViewerMsg::SetRecording{true}};
        co_await send(*r, std::move(msg));
      }
      {
        auto awaited = co_await next_event(*r);
        EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Denied{"recording"}}));
      }
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SetRecording{false}};
      co_await send(*r, std::move(msg));
    }
    {
      // Switching off is confirmed even though no recording was running. The host's callback isn't
      // called for it, so `recording` stays empty.
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::RecordingChanged{false}}));
    }
    EXPECT_TRUE(recording.empty());

    co_await leave(*r);
    EXPECT_FALSE(platform.privacy->active()) << "privacy mode ends with the session";
    EXPECT_EQ(platform.actions->locks(), 1);
    EXPECT_EQ(platform.injector->released(), (std::vector<Call>{{"key_up", {0x2A, 0}, {}}}));
  });
}

// Checks a permitted recording from both sides: the host's callback hears of the start and the
// end, and the viewer's tap receives the encoded units that a recorder would write.
TEST(Session, RecordingIsReportedBothWaysWhenAllowed) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    std::vector<bool> recording;
    auto config = w.host_config();
    config.allow_recording = true;
    config.on_recording = [&recording](bool on) { recording.push_back(on); };
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);

    // The viewer's recorder taps every access unit from a keyframe on.
    auto unit_tx_unit_rx_pair = async::make_channel<RecordedUnit>(async::kUnbounded);
    auto unit_tx = std::move(std::get<0>(unit_tx_unit_rx_pair));
    auto unit_rx = std::move(std::get<1>(unit_tx_unit_rx_pair));
    // The channel has no bound, so a test that reads slowly can't hold up the session. The tap
    // owns the sender from now on.
    r->viewer->recording_tap->fill(std::move(unit_tx));
    auto set = viewer_send_set_recording(r->viewer, true);
    {
      const bool awaited = static_cast<bool>(co_await std::move(set));
      EXPECT_TRUE(awaited);
    }
    // A recording can only begin at a keyframe, so one is asked for instead of waiting until the
    // stream happens to bring one.
    auto key = viewer_request_keyframe(r->viewer);
    {
      const bool awaited = static_cast<bool>(co_await std::move(key));
      EXPECT_TRUE(awaited);
    }
    {
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::RecordingChanged{true}}));
    }
    EXPECT_EQ(recording, (std::vector<bool>{true}));
    bool keyframe_seen = false;
    // Stops at the first keyframe. The bound of 60 units and the time limit on each wait keep a
    // stream without one from running on for ever.
    for (int i = 0; i < 60 && !keyframe_seen; ++i) {
      auto recv = unit_rx.recv();
      auto unit = co_await async::with_timeout(std::move(recv), 5000ms);
      CO_ASSERT(unit && *unit);
      EXPECT_EQ((*unit)->width, 640u);
      keyframe_seen = (*unit)->keyframe;
    }
    EXPECT_TRUE(keyframe_seen);
    viewer_stop_recording(r->viewer);
    co_await leave(*r);
    EXPECT_EQ(recording, (std::vector<bool>{true, false})) << "the end reports the recording stopped";
  });
}

// Nothing the viewer sends may reach the host's input or system controls, and repeated requests
// must not flood it with notices. The test counts both, the calls on the host and the events that
// come back.
TEST(Session, ViewOnlySessionsInjectNothingAndDenialsAreRateLimited) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto config = w.host_config();
    config.mode = "view";
    // Both controls are present, so the denials below come from the view-only mode and not from a
    // control that the host lacks.
    config.privacy = platform.control;
    config.system_actions = platform.actions;
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    EXPECT_FALSE(r->viewer->permissions.input);
    // The viewer accepts the events although its permissions say no; the refusal is made by the
    // host, which doesn't rely on the viewer to hold back.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::Key{0x1E, false, true}}));
    EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::MouseMove{5, 5}}));
    {
      // Ten refused keys give one notice (the refused mouse datagram gives none).
      auto first = co_await next_event(*r);
      EXPECT_EQ(first, (SessionEvent{SessionEvent::Denied{"input"}}));
    }
    for (int i = 0; i < 10; ++i) {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      co_await send(*r, std::move(msg));
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
      co_await send(*r, std::move(msg));
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};  // marker
      co_await send(*r, std::move(msg));
    }
    // Reads up to the marker's answer, so an extra notice can't stay hidden. Ten restarts give one
    // notice, and privacy gets its own although it follows at once, so the limit is kept for each
    // kind of refusal.
    std::vector<SessionEvent> got;
    for (;;) {
      auto e = co_await next_event(*r);
      CO_ASSERT(e);
      if (std::holds_alternative<SessionEvent::MonitorChanged>(e->value)) break;
      got.push_back(*e);
    }
    EXPECT_EQ(got, (std::vector<SessionEvent>{{SessionEvent::Denied{"restart"}},
                                              {SessionEvent::Denied{"privacy"}}}));
    EXPECT_TRUE(calls_named(*platform.injector, "key").empty());
    EXPECT_TRUE(calls_named(*platform.injector, "mouse_move").empty());
    EXPECT_EQ(platform.actions->restarts(), 0);
    co_await leave(*r);
  });
}

TEST(Session, LostConnectionEndsBothSides) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
    CO_ASSERT(r->viewer);
    {
      const bool awaited = static_cast<bool>(co_await next_frame(*r));
      CO_ASSERT(awaited);
    }
    // Closes the connection underneath the host session, without a `Bye` and without telling
    // either session.
    r->host_conn->close(7, "kill switch");  // as the engine would
    {
      const bool awaited = static_cast<bool>(co_await r->host.finished());
      CO_ASSERT(awaited);
    }
    // Several parts of the host use the connection, and which of them notices the loss first isn't
    // fixed, so three endings are accepted.
    const auto reason = r->host.text();
    EXPECT_TRUE(reason == "connection closed" || reason == "video sender stopped" ||
                reason.starts_with("control error: "))
        << reason;
    std::optional<SessionEvent> e;
    // Passes over whatever else was queued. The loop also stops on nullopt, so the assertion below
    // fails if no end was reported.
    do {
      e = co_await next_event(*r);
    } while (e && !std::holds_alternative<SessionEvent::Ended>(e->value));
    CO_ASSERT(e);
    {
      const bool awaited = static_cast<bool>(co_await eventually([&] { return viewer_is_closed(r->viewer); }));
      EXPECT_TRUE(awaited);
    }
  });
}

/// A capturer that tells when the capture thread has let it go.
class WatchedCapturer final : public capture::Capturer {
public:
  // Passes each call on to the capturer it wraps, so the session behaves as usual. The flag is
  // shared with the test, because this object is gone by the time the test reads it.
  WatchedCapturer(std::unique_ptr<capture::Capturer> inner, std::shared_ptr<std::atomic<bool>> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
  // The session's capture thread holds the capturer, so this runs when it lets go. The flag is
  // atomic because the destructor and the test may be on different threads.
  ~WatchedCapturer() override { released_->store(true); }
  std::vector<capture::MonitorInfo> monitors() const override { return inner_->monitors(); }
  Result<void> select_monitor(std::uint32_t index) override { return inner_->select_monitor(index); }
  Result<std::optional<capture::CapturedFrame>> grab(std::chrono::nanoseconds timeout) override {
    return inner_->grab(timeout);
  }
  std::vector<capture::RawMonitor> raw_monitors() const override { return inner_->raw_monitors(); }
  std::uint32_t current_monitor() const override { return inner_->current_monitor(); }

private:
  std::unique_ptr<capture::Capturer> inner_;
  std::shared_ptr<std::atomic<bool>> released_;
};

/// A decoder that tells when the decode thread has let it go.
class WatchedDecoder final : public codec::VideoDecoder {
public:
  // The inner decoder is made together with this object, so pictures are really decoded and the
  // decode thread has work to do.
  explicit WatchedDecoder(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  ~WatchedDecoder() override { released_->store(true); }
  Result<std::vector<codec::DecodedFrame>> decode(std::span<const std::uint8_t> unit, std::uint64_t pts_us) override {
    return inner_->decode(unit, pts_us);
  }

private:
  std::unique_ptr<codec::VideoDecoder> inner_ = decoder();
  std::shared_ptr<std::atomic<bool>> released_;
};

/// Privacy mode whose switching on waits until the test opens the gate, as a slow X server
/// would; every call is recorded.
class GatedPrivacy final : public input::PrivacyControl {
public:
  // The call is recorded before the wait, so a test can see that it has begun while it is still
  // blocked. Switching off doesn't wait at the gate. `active_` changes only after the wait.
  Result<void> set_privacy(bool on) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(on);
    if (on) gate_.wait(lock, [this] { return open_; });
    active_ = on;
    return {};
  }
  // The gate stays open from then on, so later calls to switch on pass straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    gate_.notify_all();
  }
  // Can be called while a switch-on is blocked, because the wait on the condition variable gives
  // up the mutex.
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

// Drops the events before the end and returns `Ended`, or nullopt when none came in time or the
// channel closed without it. Callers assert the result before they take the reason out of it.
asio::awaitable<std::optional<SessionEvent>> next_end(Running& r) {
  std::optional<SessionEvent> e;
  do {
    e = co_await next_event(r);
  } while (e && !std::holds_alternative<SessionEvent::Ended>(e->value));
  co_return e;
}

// Cancelling the host's session ends it as any other end does: privacy mode off, `Bye`, the
// capture thread stopped and joined before the session completes (with the cancellation).
TEST(Session, CancellingTheHostAtAnyMomentEndsTheSessionAndItsThreads) {
  // The four moments differ in what is running when the cancellation comes: nothing yet, a session
  // just begun, one that sends video, and one whose loop waits for a call that can't be
  // interrupted.
  enum class Moment { in_admission, at_start, while_frames_flow, during_a_blocking_call };
  const std::pair<const char*, Moment> moments[] = {
      {"in admission", Moment::in_admission},
      {"at start", Moment::at_start},
      {"while frames flow", Moment::while_frames_flow},
      {"during a blocking call", Moment::during_a_blocking_call},
  };
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    for (const auto& [name, moment] : moments) {
      SCOPED_TRACE(name);
      FakePlatform platform;
      auto privacy = std::make_shared<GatedPrivacy>();
      auto config = w.host_config();
      config.privacy = privacy;
      auto media = platform.open_host_media().value();
      auto released = std::make_shared<std::atomic<bool>>(false);
      // Wraps the platform's own capturer before the session takes the media, so the test can tell
      // whether the session still holds it.
      media.capturer = std::make_unique<WatchedCapturer>(std::move(media.capturer), released);
      auto r = std::make_unique<Running>();
      auto conns = co_await w.connect();
      r->host_conn = conns.first;
      r->viewer_conn = conns.second;
      r->host.start(w, std::move(config), r->host_conn, std::move(media));
      if (moment == Moment::in_admission) {
        // Nobody says hello: the host waits for it.
        r->host.cancel->emit(asio::cancellation_type::terminal);
        // Admission has nothing running yet: it may complete with the failed read instead.
        const bool finished = co_await r->host.finished(3000ms);
        CO_ASSERT(finished);
        EXPECT_TRUE(released->load());
        continue;
      }
      auto start = ViewerSession::start(r->viewer_conn, w.viewer_config(), decoder(), r->ends.frame_tx,
                                        r->ends.event_tx);
      auto v = co_await std::move(start);
      CO_ASSERT(v);
      r->viewer = *v;
      r->ends.frame_tx.reset();
      r->ends.event_tx.reset();
      if (moment == Moment::while_frames_flow) {
        auto frame = co_await next_frame(*r);
        CO_ASSERT(frame);
      }
      if (moment == Moment::during_a_blocking_call) {
        {
          auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
          co_await send(*r, std::move(msg));
        }
        // Waits until the host is inside the blocking call; cancelled earlier, the session would
        // not be tested in that state.
        const auto entered = [&privacy] { return !privacy->calls().empty(); };
        const bool awaited = co_await eventually(entered);
        CO_ASSERT(awaited);
      }
      r->host.cancel->emit(asio::cancellation_type::terminal);
      if (moment == Moment::during_a_blocking_call) {
        // The gate opens only after the cancellation has had time to arrive, so it finds the call
        // still blocked. Without the opening the call would not return and the session could not
        // finish.
        co_await sleep(20ms);
        privacy->open();
      }
      const bool finished = co_await r->host.finished();
      CO_ASSERT(finished);
      EXPECT_TRUE(*r->host.cancelled);
      EXPECT_TRUE(released->load()) << "the capture thread has ended before the session completes";
      // In the blocking case the switch-on still completes after the cancellation, so the end step
      // has to switch privacy off after it and not before.
      EXPECT_FALSE(privacy->active());
      auto ended = co_await next_end(*r);
      CO_ASSERT(ended);
      EXPECT_EQ(std::get<SessionEvent::Ended>(ended->value).reason, "host ended the session");
      const auto closed = [&r] { return viewer_is_closed(r->viewer); };
      const bool viewer_closed = co_await eventually(closed);
      EXPECT_TRUE(viewer_closed);
    }
  });
}

// A viewer cancelled while it waits for the host completes at once; a running one dropped
// without leaving has stopped its decode thread by the time it is gone.
TEST(Session, CancellingTheViewerAtAnyMomentLeavesNoThreadRunning) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    {
      auto conns = co_await w.connect();
      auto released = std::make_shared<std::atomic<bool>>(false);
      ViewerEnds ends;
      auto cancel = std::make_shared<asio::cancellation_signal>();
      auto finished = std::make_shared<bool>(false);
      auto start = ViewerSession::start(conns.second, w.viewer_config(), std::make_unique<WatchedDecoder>(released),
                                        ends.frame_tx, ends.event_tx);
      asio::co_spawn(w.io, std::move(start),
                     asio::bind_cancellation_slot(cancel->slot(), [finished](std::exception_ptr, auto) { *finished = true; }));
      // Once the hello has come, the viewer is known to be waiting for the answer, which is the
      // state that is to be cancelled.
      auto host = co_await RawHost::accept(*conns.first);  // takes Hello and never answers
      CO_ASSERT(host);
      cancel->emit(asio::cancellation_type::terminal);
      const auto done = [finished] { return *finished; };
      const bool awaited = co_await eventually(done, 3000ms);
      EXPECT_TRUE(awaited);
      // The start took the decoder over, so a cancelled start has to destroy it, although no
      // session ever came out of it.
      EXPECT_TRUE(released->load());
    }
    {
      FakePlatform platform;
      auto r = std::make_unique<Running>();
      auto conns = co_await w.connect();
      r->host_conn = conns.first;
      r->viewer_conn = conns.second;
      r->host.start(w, w.host_config(), r->host_conn, platform.open_host_media().value());
      auto released = std::make_shared<std::atomic<bool>>(false);
      auto start = ViewerSession::start(r->viewer_conn, w.viewer_config(), std::make_unique<WatchedDecoder>(released),
                                        r->ends.frame_tx, r->ends.event_tx);
      auto v = co_await std::move(start);
      CO_ASSERT(v);
      r->ends.frame_tx.reset();
      r->ends.event_tx.reset();
      // A decoded frame proves that the decode thread is running before the session is dropped.
      auto frame = co_await next_frame(*r);
      CO_ASSERT(frame);
      // Resets the shared pointer inside the result. `r->viewer` was left empty on purpose of this
      // step, so the test keeps no other owner.
      v->reset();
      // Nothing is awaited in between, so dropping the session must itself have waited for the
      // decode thread.
      EXPECT_TRUE(released->load());
      r->viewer_conn->close(0, "gone");
      const bool finished = co_await r->host.finished();
      EXPECT_TRUE(finished);
    }
  });
}

// What the viewer sent and the host still has queued when the connection closes is not applied:
// after a flood of privacy toggles and keys and a close, only the end step's "off" follows.
TEST(Session, NothingQueuedIsAppliedOnceTheConnectionHasClosed) {
  World w;
  FakePlatform platform;
  // Its closed gate holds the host's loop inside the first toggle, which gives the rest of the
  // flood time to pile up.
  auto privacy = std::make_shared<GatedPrivacy>();
  auto config = w.host_config();
  config.privacy = privacy;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    // The first toggle holds the loop while the rest of the flood queues up behind it.
    for (int i = 0; i < 400; ++i) {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{i % 2 == 0}};
      co_await send(*r, std::move(msg));
    }
    // The keys queue behind the toggles. Not one may be injected later, although input is
    // permitted in this session.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::Key{0x1E, false, i % 2 == 0}}));
    // The loop is held in the first toggle (a busy machine may not have reached it yet).
    {
      const bool held = co_await eventually([&privacy] { return !privacy->calls().empty(); });
      CO_ASSERT(held);
    }
    // The host's event queue is full once its control reader leaves bytes unread.
    const auto backlog = [&r] { return r->host_conn->stats().unread_bytes > 0; };
    {
      const bool awaited = co_await eventually(backlog);
      CO_ASSERT(awaited);
    }
    // The order of the next steps is the point of the test: the viewer closes, the host's
    // connection hears of it, and only then does the gate open. Opened earlier, the host could
    // rightly apply some of the queued messages.
    r->viewer_conn->close(0, "gone");
    const auto heard = [&r] { return r->host_conn->close_info().has_value(); };
    {
      const bool awaited = co_await eventually(heard);
      CO_ASSERT(awaited);
    }
    privacy->open();
    {
      const bool finished = co_await r->host.finished();
      CO_ASSERT(finished);
    }
    EXPECT_EQ(r->host.text(), "connection closed");
    // The `true` is the first toggle, which was already under way, and the `false` is the end
    // step's. Queued toggles that had still been applied would make the list longer.
    EXPECT_EQ(privacy->calls(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(calls_named(*platform.injector, "key").empty());
  });
}

// ---------------------------------------------------------------------------------------------
// File transfer on the session's further streams.

/// The viewer's connection as the file-transfer client uses it.
struct FilesOverQuic final : files::FilesConnection {
  std::shared_ptr<Connection> conn;
  explicit FilesOverQuic(std::shared_ptr<Connection> c) : conn(std::move(c)) {}
  // Opens a further stream on the session's connection for each exchange. A transport error
  // becomes an I/O error of the kind `connection`, with its text kept, as the file client knows
  // only that type.
  asio::awaitable<io::IoResult<files::BiStream>> open_files_stream() override {
    auto open = conn->open_bi();
    auto s = co_await std::move(open);
    if (!s) co_return std::unexpected(io::IoError{io::IoError::Kind::connection, s.error().text()});
    co_return files::BiStream{std::move(s->send), std::move(s->recv)};
  }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // An array and not a string constant, because `mkdtemp` writes the name it has chosen over the
    // six X characters.
    char tmpl[] = "/tmp/tw-session-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Removes the directory with all that the test and the file server have put into it.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The first half checks a permitted request and the limit on exchanges at once, the second the
// refusal without the permission. The last differs from the limit: the client gets a readable
// reason, and the viewer gets a notice as well.
TEST(Session, FileStreamsAreServedUnderThePermissionAndAtMostFourAtOnce) {
  World w;
  FakePlatform platform;
  TempDir dir;
  std::ofstream(dir.path / "hello.txt") << "hello";
  auto server = std::make_shared<files::ServerConfig>();
  server->data_dir = (dir.path / "data").string();
  run(w.io, [&]() -> asio::awaitable<void> {
    {
      auto config = w.host_config();
      config.files = server;
      auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
      CO_ASSERT(r->viewer);
      FilesOverQuic conn(r->viewer_conn);
      auto stat = files::remote_stat(conn, (dir.path / "hello.txt").string());
      auto got = co_await std::move(stat);
      CO_ASSERT(got);
      EXPECT_EQ(got->size, 5u);

      // Four exchanges that wait for their request hold every place; a fifth stream is reset.
      std::vector<transport::BiStream> held;
      const std::uint8_t partial[2] = {0, 0};
      for (int i = 0; i < 4; ++i) {
        auto open = r->viewer_conn->open_bi();
        auto s = co_await std::move(open);
        CO_ASSERT(s);
        // Two bytes make the stream known to the host but leave the request incomplete, so the
        // exchange stays open and keeps its place.
        auto write = s->send->write_all(partial);
        co_await std::move(write);
        held.push_back(std::move(*s));
      }
      // Gives the host time to take in the four streams; otherwise the fifth could get a place
      // before them.
      co_await sleep(100ms);
      auto fifth = files::remote_stat(conn, (dir.path / "hello.txt").string());
      auto refused = co_await std::move(fifth);
      CO_ASSERT(!refused);
      EXPECT_EQ(refused.error().kind(), files::FilesError::Kind::io) << files::files_error_text(refused.error());
      // Lets go of the four unfinished streams before the orderly end.
      held.clear();
      co_await leave(*r);
    }
    {
      auto config = w.host_config();
      config.files = server;
      config.permissions.files = false;
      auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
      CO_ASSERT(r->viewer);
      FilesOverQuic conn(r->viewer_conn);
      auto roots = files::remote_roots(conn);
      auto got = co_await std::move(roots);
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().text(), "file access was not granted for this session");
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::Denied{"files"}}));
      co_await leave(*r);
    }
  });
}

// A file request refused while the loop is busy and its event queue full still gets its notice.
TEST(Session, AFilesRefusalIsNotLostWhileTheLoopIsBusy) {
  World w;
  FakePlatform platform;
  TempDir dir;
  auto server = std::make_shared<files::ServerConfig>();
  server->data_dir = (dir.path / "data").string();
  auto privacy = std::make_shared<GatedPrivacy>();
  auto time = std::make_shared<async::VirtualTime>();
  auto config = w.host_config();
  config.files = server;
  config.permissions.files = false;
  config.privacy = privacy;
  // The host's clock is in the test's hands, so the limit on notices ends exactly when the test
  // moves the time on.
  config.time = time;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    // A request that has begun and waits for its rest, then a whole one: once the second is
    // refused, the loop has taken both streams.
    auto open = r->viewer_conn->open_bi();
    auto held = co_await std::move(open);
    CO_ASSERT(held);
    const std::uint8_t partial[2] = {0, 0};
    {
      auto write = held->send->write_all(partial);
      const bool written = static_cast<bool>(co_await std::move(write));
      CO_ASSERT(written);
    }
    FilesOverQuic conn(r->viewer_conn);
    {
      auto roots = files::remote_roots(conn);
      auto got = co_await std::move(roots);
      CO_ASSERT(!got);
    }
    {
      // This notice uses up the allowance of one a second. The virtual time stands still, so a
      // second refusal would be held back until the clock is moved on below.
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::Denied{"files"}}));
    }

    // The loop waits on privacy mode while requests fill its queue.
    {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
      co_await send(*r, std::move(msg));
    }
    const auto entered = [&privacy] { return !privacy->calls().empty(); };
    {
      const bool awaited = co_await eventually(entered);
      CO_ASSERT(awaited);
    }
    // These requests need no answer, so they fill the host's queue without adding events that
    // would get between the ones expected at the end.
    for (int i = 0; i < 400; ++i) {
      auto msg = ViewerMsg{ViewerMsg::RequestKeyframe{}};
      co_await send(*r, std::move(msg));
    }
    const auto backlog = [&r] { return r->host_conn->stats().unread_bytes > 0; };
    {
      const bool awaited = co_await eventually(backlog);
      CO_ASSERT(awaited);
    }
    // The held request ends unfinished: refused, and the host ends its side.
    {
      // Ending the stream in the middle of its request makes the host refuse it now, while its
      // loop is blocked. Reading to the end waits until the host has finished with the stream, so
      // the refusal has happened before the gate opens.
      auto finish = held->send->finish();
      co_await std::move(finish);
      auto read = held->recv->read_to_end(4096);
      (void)co_await std::move(read);
    }
    // Has to come before the gate opens, so that the loop finds the allowance renewed when it gets
    // to the refusal.
    time->advance(1s);  // past the one-notice-a-second limit
    privacy->open();
    {
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::PrivacyChanged{true}}));
    }
    // It comes whenever the loop gets to it; nothing else is answered meanwhile.
    {
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::Denied{"files"}}));
    }
    co_await leave(*r);
  });
}

// ---------------------------------------------------------------------------------------------
// Audio, when the host has a source and the viewer an output (the engine gives neither).

class CountingSource final : public platform::AudioSource {
public:
  // Gives one sample every 10 ms, counting 1, 2, 3 and so on, so a lost or swapped packet can be
  // seen in the numbers. The remainder keeps the values below 200, which fits in the one byte that
  // the encoder makes of them.
  Result<std::vector<float>> read(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(10ms);
    return std::vector<float>{static_cast<float>(++n_ % 200)};
  }

private:
  int n_ = 0;
};

class ByteEncoder final : public platform::AudioEncoder {
public:
  // Carries the first sample as a single byte, so it needs at least one sample and a value from 0
  // to 255. `CountingSource` keeps to both.
  Result<std::vector<std::uint8_t>> encode(std::span<const float> samples) override {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(samples[0])};
  }
};

class ByteDecoder final : public AudioDecoder {
public:
  Result<std::vector<float>> decode(std::optional<std::span<const std::uint8_t>> packet) override {
    // The value -1 can't come from a packet, since those decode to 0 or more, so the test can tell
    // a filled gap from real sound.
    if (!packet) return std::vector<float>{-1.0f};  // a concealed gap
    return std::vector<float>{static_cast<float>((*packet)[0])};
  }
};

TEST(Session, AudioFlowsWhenBothEndsHaveIt) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto conns = co_await w.connect();
    auto media = platform.open_host_media().value();
    media.audio = platform::AudioPair{std::make_unique<CountingSource>(), std::make_unique<ByteEncoder>()};
    HostTask host;
    host.start(w, w.host_config(), conns.first, std::move(media));
    ViewerEnds ends;
    auto sink = async::make_channel<std::vector<float>>(64);
    AudioOutput audio{std::make_unique<ByteDecoder>(), std::move(sink.first)};
    auto start = ViewerSession::start(conns.second, w.viewer_config(), decoder(), ends.frame_tx, ends.event_tx,
                                      std::move(audio));
    auto v = co_await std::move(start);
    CO_ASSERT(v);
    std::vector<float> heard;
    // Ten packets are enough to see the order. Gaps count as well, and each wait has a limit, so
    // missing audio fails the test and doesn't hang it.
    while (heard.size() < 10) {
      auto recv = sink.second.recv();
      auto samples = co_await async::with_timeout(std::move(recv), 5000ms);
      CO_ASSERT(samples && *samples);
      heard.push_back((**samples)[0]);
    }
    // Played in order, one packet a tick, starting where the buffer first filled.
    for (std::size_t i = 1; i < heard.size(); ++i) {
      // Pairs that touch a concealed gap are skipped, because the step across a gap isn't known.
      // For two real neighbours the difference must be exactly 1: after 7 comes 8.
      if (heard[i] >= 0 && heard[i - 1] >= 0) {
        EXPECT_EQ(heard[i], heard[i - 1] + 1) << i;
      }
    }
    auto l = viewer_leave(*v);
    co_await std::move(l);
    const bool finished = co_await host.finished();
    EXPECT_TRUE(finished);
  });
}

}  // namespace
}  // namespace tw::session
