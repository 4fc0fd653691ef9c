// A host session's admission over real QUIC on loopback, against a hand-written viewer.

#include "session_fixture.hpp"

#include "tw/crypto/pake.hpp"

namespace tw::session {
namespace {

using namespace testing;

/// A capturer with no monitors at all.
class NoMonitors final : public capture::Capturer {
public:
  // An empty list rather than an error: the last test expects a `Welcome` with no monitors and a
  // size of 0x0 from it.
  std::vector<capture::MonitorInfo> monitors() const override { return {}; }
  Result<void> select_monitor(std::uint32_t) override { return fail("no such monitor"); }
  // Grabbing fails outright, yet the session that uses this capturer is expected to last until the
  // viewer leaves.
  Result<std::optional<capture::CapturedFrame>> grab(std::chrono::nanoseconds) override { return fail("no monitors"); }
  std::vector<capture::RawMonitor> raw_monitors() const override { return {}; }
  std::uint32_t current_monitor() const override { return 0; }
};

// Registers the password and pairs the record with a limiter. Without a `limiter` argument the
// verifier gets a new one that starts with no failures; pass one in to count attempts across
// several hosts.
crypto::PasswordVerifier verifier_for(std::string_view password,
                                      std::shared_ptr<crypto::LoginLimiter> limiter = nullptr) {
  auto record = crypto::register_password(common::as_bytes(password));
  EXPECT_TRUE(record);
  return {std::move(*record), limiter ? limiter : std::make_shared<crypto::LoginLimiter>()};
}

// Each case sends one first message that breaks a single rule and expects the refusal that belongs
// to it. The reason is checked on both sides: the viewer reads it in `Reject`, and the host
// session ends with the same words after "rejected: ".
TEST(HostAdmission, RefusesWithTheReasonOfTheFirstFailedCheck) {
  World w;
  const auto other = crypto::SigningKey::generate().value();
  struct Case {
    const char* name;
    // Builds the message when its case runs, so the ticket is issued from the keys of the world in
    // use.
    std::function<ViewerMsg(World&)> first;
    const char* reason;
  };
  const Case cases[] = {
      {"input first",
       [](World&) {
         return ViewerMsg{InputEvent{InputEvent::Key{30, false, true}}};
       },
       "expected hello"},
      {"version 2",
       [](World& w) {
         // The ticket and the session id are both good here, so the version number alone must
         // cause the refusal.
         return ViewerMsg{ViewerMsg::Hello{2, w.ticket(), kSessionId}};
       },
       "unsupported protocol version"},
      {"not a ticket",
       [](World&) {
         return ViewerMsg{ViewerMsg::Hello{1, "a.b.c", kSessionId}};
       },
       "invalid ticket"},
      {"expired ticket",
       [](World& w) {
         // The claims name the right session and keys; the negative last argument makes the ticket
         // expired from the start. It gets the same reason as text that is no ticket at all, so
         // the viewer cannot tell the two apart.
         auto c = control_plane::TicketIssuer::claims_for(kSessionId, w.viewer_key.public_key(),
                                                          w.host_key.public_key(), "t-expired", -10);
         return ViewerMsg{ViewerMsg::Hello{1, w.cp.issue(c), kSessionId}};
       },
       "invalid ticket"},
      {"hello for another session",
       [](World& w) {
         // The ticket is right and the hello names another session. The next case turns this
         // round, so the host has to check both the hello and the ticket against its own session.
         return ViewerMsg{ViewerMsg::Hello{1, w.ticket(), "other"}};
       },
       "ticket does not match this session"},
      {"ticket for another session",
       [](World& w) {
         return ViewerMsg{ViewerMsg::Hello{1, w.ticket("other"), kSessionId}};
       },
       "ticket does not match this session"},
      {"ticket for another host",
       [&other](World& w) {
         // Properly issued by the control plane, but for a host key that is not this host's. A
         // good signature alone must not admit the viewer.
         auto c =
             control_plane::TicketIssuer::claims_for(kSessionId, w.viewer_key.public_key(), other.public_key(), "t-h");
         return ViewerMsg{ViewerMsg::Hello{1, w.cp.issue(c), kSessionId}};
       },
       "ticket does not match this session"},
      {"ticket for another viewer",
       [&other](World& w) {
         // Here the ticket names a viewer key other than the one in the world, so holding a
         // validly issued ticket is not enough to use it.
         auto c =
             control_plane::TicketIssuer::claims_for(kSessionId, other.public_key(), w.host_key.public_key(), "t-v");
         return ViewerMsg{ViewerMsg::Hello{1, w.cp.issue(c), kSessionId}};
       },
       "ticket does not match this session"},
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // A refusal ends the host session, so each case needs its own connection, platform and host.
      // The world stays the same throughout.
      auto [host_conn, viewer_conn] = co_await w.connect();
      FakePlatform platform;
      HostTask host;
      host.start(w, w.host_config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = c.first(w);
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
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
      // The set of used tickets belongs to the world and lives through all the cases, so a ticket
      // spent by an earlier case would still show up here.
      EXPECT_EQ(w.used->size(), 0u) << "no ticket got far enough to be spent";
    }
  });
}

// Two connections present the same ticket. The first gets past the ticket check and then fails in
// the password exchange; the second must be refused for the ticket, which shows that the ticket is
// spent before the password is settled and is not given back on failure.
TEST(HostAdmission, TicketAdmitsOneConnectionEvenWhenThePasswordThenFails) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    // Made once and sent twice. Calling `w.ticket()` for each connection would give a new ticket
    // that is admitted, as the other tests rely on.
    const std::string ticket = w.ticket();
    const auto verifier = verifier_for("correct horse battery");
    // Each host takes its own config, while the copies of the verifier share one limiter.
    auto config = [&] {
      auto c = w.host_config();
      c.password = verifier;
      return c;
    };
    {
      auto [host_conn, viewer_conn] = co_await w.connect();
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = ViewerMsg{ViewerMsg::Hello{1, ticket, kSessionId}};
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
      }
      {
        // Being asked for the password proves that the host accepted the ticket on this
        // connection.
        const bool awaited = static_cast<bool>(co_await viewer.read_as<HostMsg::PakeRequired>());
        CO_ASSERT(awaited);
      }
      {
        auto msg = ViewerMsg{ViewerMsg::PakeStart{"***"}};
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
      }
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      // Undecodable bytes end admission at once: no answer and no counted attempt.
      EXPECT_EQ(host.text(), "protocol: malformed message: bad base64");
      // Compare the request of the wrong size in the exchange test: it decodes as base64 and does
      // count as one attempt.
      EXPECT_EQ(verifier.limiter->failures(), 0u);
    }
    auto [host_conn, viewer_conn] = co_await w.connect();
    FakePlatform platform;
    HostTask host;
    host.start(w, config(), host_conn, platform.open_host_media().value());
    auto viewer = co_await RawViewer::open(*viewer_conn);
    {
      auto msg = ViewerMsg{ViewerMsg::Hello{1, ticket, kSessionId}};
      auto sent = viewer.send(std::move(msg));
      co_await std::move(sent);
    }
    auto reject = co_await viewer.read_as<HostMsg::Reject>();
    CO_ASSERT(reject);
    // The refusal arrives where `PakeRequired` came the first time, so the ticket is checked
    // before the password is asked for.
    EXPECT_EQ(reject->reason, "ticket already used");
    {
      const bool awaited = static_cast<bool>(co_await host.finished());
      CO_ASSERT(awaited);
    }
  });
}

// Each block gets the viewer one step further before it goes silent, and the host's final text
// must name the wait that ran out: control stream, hello, then pake start.
TEST(HostAdmission, EachWaitHasItsOwnTimeLimit) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    const auto verifier = verifier_for("correct horse battery");
    auto config = [&] {
      auto c = w.host_config();
      // Short because every block has to sit through a full timeout. The steps that should succeed
      // must also fit within it.
      c.handshake_timeout = 200ms;
      c.password = verifier;
      return c;
    };
    {  // no control stream
      // The viewer's end stays in scope although nothing is sent on it, so the host has a live
      // connection that simply stays quiet.
      auto [host_conn, viewer_conn] = co_await w.connect();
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
      auto [host_conn, viewer_conn] = co_await w.connect();
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      // Receiving some bytes does not satisfy the wait; the host needs a whole message, so it
      // still reports the hello as missing.
      const std::uint8_t part[2] = {0, 0};
      co_await viewer.control.send->write_all(part);
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(host.text(), "timeout waiting for hello");
    }
    {  // no pake start
      auto [host_conn, viewer_conn] = co_await w.connect();
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
      }
      {
        // Reading this first makes sure the hello was accepted, so the timeout that follows
        // belongs to the next wait.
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

// Runs real viewer sessions against a new host each time, with one limiter shared by all of them.
// The lockout therefore has to follow the limiter, not the host session or the connection.
TEST(HostAdmission, PasswordRightWrongAndLockedOutAcrossSessions) {
  World w;
  auto limiter = std::make_shared<crypto::LoginLimiter>();
  const auto verifier = verifier_for("correct horse battery", limiter);
  auto config = [&] {
    auto c = w.host_config();
    c.password = verifier;
    return c;
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    // Returns the viewer's outcome first and the host's second. The password is taken by value so
    // that it lives in the coroutine's frame across the suspensions; a view of the caller's string
    // would depend on the caller keeping it alive.
    auto attempt = [&](std::string password) -> asio::awaitable<std::pair<std::string, std::string>> {
      auto [host_conn, viewer_conn] = co_await w.connect();
      FakePlatform platform;
      HostTask host;
      host.start(w, config(), host_conn, platform.open_host_media().value());
      ViewerEnds ends;
      auto v = co_await ViewerSession::start(viewer_conn, w.viewer_config(password), decoder(), ends.frame_tx,
                                             ends.event_tx);
      std::string viewer_text = v ? "started" : v.error().text();
      // Both branches end the connection, so the wait for the host below finishes whether or not
      // the viewer was admitted.
      if (v) {
        co_await viewer_leave(*v);
      } else {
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
    // The count went from 1 to 2 when this exchange started and to 0 when it succeeded. Without
    // that reset, the loop below would start from a higher number.
    EXPECT_EQ(limiter->failures(), 0u) << "a success clears the count";

    // All six attempts are counted, as the final check of 6 shows, so the lock stops the seventh
    // and not one of these.
    for (int i = 0; i < 6; ++i) {
      (void)co_await attempt("wrong horse battery");
    }
    // Uses the right password on purpose: while the lock lasts, the host refuses before the
    // password can matter.
    auto locked = co_await attempt("correct horse battery");
    // The remaining time depends on when the attempt is made, so only the text around the number
    // is compared.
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
  // Anything but `honest` is refused at the first message, so those cases never reach the finish
  // step and carry `Finish::none`.
  enum class Start { honest, hello, finish_first, short_request };
  // With an honest start, `none` means that the viewer stays silent and the host has to time out.
  enum class Finish { honest, replayed, forged, not_base64, start_again, none };
  struct Case {
    const char* name;
    Start start;
    Finish finish;
    const char* reject;  // the host's `Reject`; none: no refusal is written
    const char* host;    // how the host session ends
    std::uint32_t failures;
    // Generous by default so that slow runs do not time out by mistake. Only the case that waits
    // for the timeout shortens it, to 500 ms.
    std::chrono::milliseconds limit = 5000ms;
  };
  // The honest exchange has to stay first: it stores the finish message that the replay case sends
  // later. The expected count is 0 when no request was decoded or the login succeeded, and 1 for
  // every exchange that began and did not succeed.
  const Case cases[] = {
      {"honest exchange", Start::honest, Finish::honest, nullptr, "viewer left", 0},
      {"hello again instead of the start", Start::hello, Finish::none, "password required",
       "rejected: password required", 0},
      {"finish before the start", Start::finish_first, Finish::none, "password required", "rejected: password required",
       0},
      {"request of the wrong size", Start::short_request, Finish::none, "authentication failed",
       "rejected: authentication failed", 1},
      {"forged finalization", Start::honest, Finish::forged, "authentication failed", "rejected: authentication failed",
       1},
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
    // One registration serves all the cases, so the replayed finish comes from the same password
    // record and is refused only because it belongs to another exchange. The limiter is new for
    // each case, so every count starts at 0.
    const auto record = verifier_for(password).record;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto [host_conn, viewer_conn] = co_await w.connect();
      FakePlatform platform;
      auto config = w.host_config();
      config.password = crypto::PasswordVerifier{record, std::make_shared<crypto::LoginLimiter>()};
      config.handshake_timeout = c.limit;
      // Taken before the config is moved into the host, because the count is read after the
      // session has ended.
      const auto limiter = config.password->limiter;
      HostTask host;
      host.start(w, std::move(config), host_conn, platform.open_host_media().value());
      auto viewer = co_await RawViewer::open(*viewer_conn);
      {
        auto msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
      }
      {
        const bool awaited = static_cast<bool>(co_await viewer.read_as<HostMsg::PakeRequired>());
        CO_ASSERT(awaited);
      }

      // Gives the request to send and the viewer's private state. The state is moved into the
      // finish call below, so each login can be finished once.
      auto login = crypto::viewer_login_start(common::as_bytes(std::string_view(password))).value();
      const std::string request = common::base64_encode(login.first);
      {
        // Starts as the honest request and is replaced when the case asks for another first
        // message.
        ViewerMsg msg{ViewerMsg::PakeStart{request}};
        if (c.start == Start::hello) msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
        if (c.start == Start::finish_first) msg = ViewerMsg{ViewerMsg::PakeFinish{request}};
        // Ten bytes of valid base64: the text decodes, so the attempt is counted, and then the
        // request fails for its size.
        if (c.start == Start::short_request)
          msg = ViewerMsg{ViewerMsg::PakeStart{common::base64_encode(crypto::Bytes(10, 1))}};
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
      }
      if (c.start == Start::honest) {
        auto response = co_await viewer.read_as<HostMsg::PakeResponse>();
        CO_ASSERT(response);
        const auto ke2 = common::base64_decode(response->response).value();
        // Both ends of a TLS connection can export the same keying material, and another
        // connection gives different bytes. The context is those 32 bytes followed by the session
        // id, which ties the finish to this connection and session. The host must build it in the
        // same order, or even the honest case fails.
        auto context = viewer_conn->export_keying_material(labels::kExporter, {}, 32).value();
        context.insert(context.end(), kSessionId.begin(), kSessionId.end());
        auto finished = crypto::viewer_login_finish(std::move(login.second),
                                                    common::as_bytes(std::string_view(password)), ke2, context);
        CO_ASSERT(finished.has_value());  // the viewer's side of the exchange succeeds
        std::optional<ViewerMsg> msg;
        // `msg` stays empty for `none`, and then nothing is sent.
        switch (c.finish) {
          case Finish::honest:
            earlier_finish = common::base64_encode(finished->first);
            msg = ViewerMsg{ViewerMsg::PakeFinish{earlier_finish}};
            break;
          case Finish::replayed: msg = ViewerMsg{ViewerMsg::PakeFinish{earlier_finish}}; break;
          // It has the full size of a real finish, so its length cannot be what gets it refused.
          case Finish::forged:
            msg = ViewerMsg{ViewerMsg::PakeFinish{common::base64_encode(crypto::Bytes(crypto::kKe3Size, 0x5A))}};
            break;
          // The same text as a start message ends the session as a protocol error with no answer.
          // At this step the host answers with a refusal, and the attempt stays counted.
          case Finish::not_base64: msg = ViewerMsg{ViewerMsg::PakeFinish{"***"}}; break;
          // A valid request, identical to the first. The host must not begin the exchange again,
          // which would give the viewer another try within one session.
          case Finish::start_again: msg = ViewerMsg{ViewerMsg::PakeStart{request}}; break;
          case Finish::none: break;
        }
        if (msg) {
          auto sent = viewer.send(std::move(*msg));
          co_await std::move(sent);
        }
      }

      // Three outcomes: a refusal to read, a welcome that the viewer answers by leaving, or, for
      // the missing finish, nothing to read while the host runs into its time limit.
      if (c.reject) {
        auto reject = co_await viewer.read_as<HostMsg::Reject>();
        CO_ASSERT(reject);
        EXPECT_EQ(reject->reason, c.reject);
      } else if (c.finish == Finish::honest) {
        const bool welcomed = static_cast<bool>(co_await viewer.read_as<HostMsg::Welcome>());
        CO_ASSERT(welcomed);
        auto msg = ViewerMsg{ViewerMsg::Bye{}};
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
      }
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(host.text(), c.host);
      // The honest case goes from 0 to 1 at the request and back to 0 on success. A refused or
      // abandoned exchange stays at 1.
      EXPECT_EQ(limiter->failures(), c.failures) << "counted once the request decodes; only a success clears it";
      // Closed only after the host has finished, so the close cannot be what ended its session.
      viewer_conn->close(0, "viewer left");
    }
  });
}

// Checks what an admitted viewer is told about its permissions, the monitors and the frame rate,
// and then that having no monitors is not a reason to refuse.
TEST(HostAdmission, WelcomeCarriesPermissionsMonitorsAndTheConfiguredFrameRate) {
  World w;
  struct Case {
    const char* mode;
    Permissions configured;
    Permissions granted;
  };
  const Permissions all{true, true, true, true, true, true};
  // "full" passes the configured permissions on, and any other mode removes the second and the
  // sixth. "Full" behaves like "view", so the match is case-sensitive and an unknown mode grants
  // less. In the last row the first permission is granted although it was configured as false.
  const Case cases[] = {
      {"full", all, all},
      {"view", all, {true, false, true, true, true, false}},
      {"Full", all, {true, false, true, true, true, false}},
      {"full", {false, true, false, false, false, true}, {true, true, false, false, false, true}},
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.mode);
      auto [host_conn, viewer_conn] = co_await w.connect();
      // Only the second monitor has its flag set. The welcome has to report index 1 with 640x360,
      // so a host that just took the first entry would fail with 0 and 320x240.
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
        auto sent = viewer.send(std::move(msg));
        co_await std::move(sent);
      }
      auto welcome = co_await viewer.read_as<HostMsg::Welcome>();
      CO_ASSERT(welcome);
      EXPECT_EQ(welcome->permissions, c.granted);
      EXPECT_EQ(welcome->monitors.size(), 2u);
      EXPECT_EQ(welcome->monitor, 1u);
      EXPECT_EQ(welcome->width, 640u);
      EXPECT_EQ(welcome->height, 360u);
      EXPECT_EQ(welcome->fps, 60u);
      // Leaves by closing the connection without a `Bye`; the host has to finish in this case too.
      viewer_conn->close(0, "viewer left");
      {
        const bool awaited = static_cast<bool>(co_await host.finished());
        CO_ASSERT(awaited);
      }
    }

    // A host without monitors still admits the viewer.
    auto [host_conn, viewer_conn] = co_await w.connect();
    FakePlatform platform;
    auto media = platform.open_host_media().value();
    // Only the capturer is swapped; the rest of the media still comes from the fake platform.
    media.capturer = std::make_unique<NoMonitors>();
    HostTask host;
    host.start(w, w.host_config(), host_conn, std::move(media));
    auto viewer = co_await RawViewer::open(*viewer_conn);
    {
      auto msg = ViewerMsg{ViewerMsg::Hello{1, w.ticket(), kSessionId}};
      auto sent = viewer.send(std::move(msg));
      co_await std::move(sent);
    }
    auto welcome = co_await viewer.read_as<HostMsg::Welcome>();
    CO_ASSERT(welcome);
    EXPECT_TRUE(welcome->monitors.empty());
    // Index 0 does not point at a monitor here, since the list is empty; a reader of `Welcome` has
    // to look at the list first.
    EXPECT_EQ(welcome->monitor, 0u);
    EXPECT_EQ(welcome->width, 0u);
    EXPECT_EQ(welcome->height, 0u);
    {
      // The host must end because of this message and not because of the failing capturer, which
      // the final text confirms.
      auto msg = ViewerMsg{ViewerMsg::Bye{}};
      auto sent = viewer.send(std::move(msg));
      co_await std::move(sent);
    }
    {
      const bool awaited = static_cast<bool>(co_await host.finished());
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(host.text(), "viewer left");
  });
}

}  // namespace
}  // namespace tw::session
