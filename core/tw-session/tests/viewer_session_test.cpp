// A viewer session's admission and running session over real QUIC on loopback, against a
// hand-written host.

#include "session_fixture.hpp"

#include "viewer/session.hpp"

namespace tw::session {
namespace {

using namespace testing;

// Sets a scripted host against the real viewer, so that each answer, silence or stall is chosen by
// the test. The admission test runs a table of scripts, each on its own connection, and compares
// the outcome of ViewerSession::start as text. The other tests begin with an admitted session and
// watch both directions: events coming out of the viewer, and control messages and mouse datagrams
// arriving at the host. The stall tests fill the viewer's control channel directly through Access
// while the host reads nothing, then check what still gets through and how long leaving takes.
TEST(ViewerAdmission, ReportsEachWayTheHostCanAnswer) {
  World w;
  // One record serves all the password cases; the wrong password case differs only in what the
  // viewer is given.
  auto record = crypto::register_password(common::as_bytes(std::string_view("correct horse battery"))).value();
  using Script = std::function<asio::awaitable<void>(RawHost&)>;
  struct Case {
    const char* name;
    std::optional<std::string> password;
    Script script;
    const char* result;
  };
  const Case cases[] = {
      {"rejected", std::nullopt,
       [](RawHost& h) -> asio::awaitable<void> {
         auto msg = HostMsg{HostMsg::Reject{"no thanks"}};
         auto sent = h.send(std::move(msg));
         co_await std::move(sent);
       },
       "rejected: no thanks"},
      {"password needed, none given", std::nullopt,
       [](RawHost& h) -> asio::awaitable<void> {
         co_await h.require_password();
         auto next = co_await h.read();
         EXPECT_FALSE(next) << "the viewer sends nothing more";
       },
       "rejected: this device requires a password"},
      {"silent host", std::nullopt, [](RawHost&) -> asio::awaitable<void> { co_return; },
       "timeout waiting for host welcome"},
      {"unexpected answer", std::nullopt,
       [](RawHost& h) -> asio::awaitable<void> {
         auto msg = HostMsg{HostMsg::Restarting{}};
         auto sent = h.send(std::move(msg));
         co_await std::move(sent);
       },
       "rejected: unexpected message Restarting"},
      {"no pake response", std::string("correct horse battery"),
       [](RawHost& h) -> asio::awaitable<void> { co_await h.require_password(); }, "timeout waiting for pake response"},
      {"bad base64", std::string("correct horse battery"),
       [](RawHost& h) -> asio::awaitable<void> {
         co_await h.require_password();
         (void)co_await h.read();
         {
           // Asterisks are outside the base64 alphabet, so decoding fails before any password
           // check can take place.
           auto msg = HostMsg{HostMsg::PakeResponse{"***"}};
           auto sent = h.send(std::move(msg));
           co_await std::move(sent);
         }
       },
       "protocol: malformed message: bad base64"},
      {"welcome during the password check", std::string("correct horse battery"),
       [](RawHost& h) -> asio::awaitable<void> {
         co_await h.require_password();
         (void)co_await h.read();
         {
           // A Welcome is a proper answer to a viewer that needs no password, but here a
           // PakeResponse is due, and the viewer must not take one for the other.
           auto welcome = welcome_msg();
           auto sent = h.send(std::move(welcome));
           co_await std::move(sent);
         }
       },
       "rejected: unexpected message during password check"},
      {"wrong password", std::string("wrong horse battery"),
       [&record](RawHost& h) -> asio::awaitable<void> {
         {
           // The exchange yields false when the viewer stops before PakeFinish: it finds the
           // mismatch from the host's response and ends there.
           const bool awaited = static_cast<bool>(co_await h.exchange(record));
           EXPECT_FALSE(awaited) << "no PakeFinish is sent";
         }
       },
       "rejected: wrong password"},
      {"two exchanges", std::string("correct horse battery"),
       [&record](RawHost& h) -> asio::awaitable<void> {
         {
           const bool awaited = static_cast<bool>(co_await h.exchange(record));
           EXPECT_TRUE(awaited);
         }
         {
           // The viewer has to answer a repeated exchange with the same password and still accept
           // the Welcome that follows.
           const bool awaited = static_cast<bool>(co_await h.exchange(record));
           EXPECT_TRUE(awaited);
         }
         {
           auto welcome = welcome_msg({});
           auto sent = h.send(std::move(welcome));
           co_await std::move(sent);
         }
       },
       "started"},
  };
  run(w.io, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto [host_conn, viewer_conn] = co_await w.connect();
      // What the host's side needs comes in as parameters, which live in its frame: the closure
      // is gone by the next case, and the task may still be waiting for the close then.
      auto host_side = [](const Case& c, std::shared_ptr<Connection> host_conn) -> asio::awaitable<void> {
        auto h = co_await RawHost::accept(*host_conn);
        if (h) {
          co_await c.script(*h);
        }
        // Keeps the RawHost alive after its script returns, so an empty script looks like a
        // connected host that says nothing, not like one that went away.
        co_await host_conn->closed();
      };
      asio::co_spawn(w.io, host_side(c, host_conn), asio::detached);
      ViewerEnds ends;
      auto config = w.viewer_config(c.password);
      // The cases that end in a timeout wait this long, so it is kept short; it must still leave
      // time for a full password exchange over loopback.
      config.step_timeout = 300ms;
      auto v = co_await ViewerSession::start(viewer_conn, config, decoder(), ends.frame_tx, ends.event_tx);
      // Success is turned into the text "started", so one column of the table covers both
      // outcomes.
      EXPECT_EQ(v ? std::string("started") : v.error().text(), c.result);
      if (v) {
        co_await viewer_leave(*v);
      }
      // Releases the detached host task, which is waiting for the close; the short sleep lets it
      // finish before the next case connects.
      viewer_conn->close(0, "viewer left");
      co_await sleep(20ms);
    }
  });
}

TEST(ViewerSession, ReportsWhatTheHostSaysAndSendsMiceAsNumberedDatagrams) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto starting = start_hand_hosted(w, welcome_msg({}));
    auto hosted = co_await std::move(starting);
    CO_ASSERT(hosted->session);
    auto session = hosted->session;
    auto& host = hosted->host;
    auto& host_conn = hosted->host_conn;
    auto& ends = hosted->ends;
    EXPECT_TRUE(session->monitors().empty());
    // The test gives up its own senders so that the event channel ends when the session drops its
    // copy. With them held, the receive loop below would never see the end.
    ends.frame_tx.reset();
    ends.event_tx.reset();

    {
      auto msg = HostMsg{HostMsg::Chat{"hi"}};
      auto sent = host->send(std::move(msg));
      co_await std::move(sent);
    }
    {
      auto welcome = welcome_msg();
      auto sent = host->send(std::move(welcome));
      co_await std::move(sent);
    }  // stray: ignored
    {
      auto msg = HostMsg{HostMsg::MonitorChanged{1, 2560, 1440}};
      auto sent = host->send(std::move(msg));
      co_await std::move(sent);
    }
    {
      auto msg = HostMsg{HostMsg::Bye{}};
      auto sent = host->send(std::move(msg));
      co_await std::move(sent);
    }
    std::vector<SessionEvent> got;
    for (;;) {
      auto e = co_await ends.events.recv();
      if (!e) break;  // the reader has stopped: nothing more is read
      got.push_back(std::move(*e));
    }
    // Four messages give three events: the stray Welcome leaves none, and Bye turns into Ended.
    EXPECT_EQ(got, (std::vector<SessionEvent>{{SessionEvent::Chat{"hi"}},
                                              {SessionEvent::MonitorChanged{1, 2560, 1440}},
                                              {SessionEvent::Ended{"host ended the session"}}}));

    // Input still goes out after the host's Bye, since only reading has stopped. Each datagram is
    // received before the next move is made, so the two cannot merge, and the numbers start at 0.
    for (std::uint16_t expected_seq : {0, 1}) {
      EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{10, expected_seq}}));
      auto d = co_await host_conn->read_datagram();
      CO_ASSERT(d);
      auto m = parse_mouse_datagram(*d);
      CO_ASSERT(m);
      EXPECT_EQ(*m, (MouseDatagram{expected_seq, 10, expected_seq}));
    }

    co_await viewer_leave(session);
    // The moves went as datagrams, so the first thing on the control stream after admission is the
    // Bye from leaving.
    auto bye = co_await host->read();
    EXPECT_TRUE(bye && std::holds_alternative<ViewerMsg::Bye>(bye->value));
    // A request after leaving must come back as an error, not wait for a session that is over.
    auto r = co_await viewer_request_keyframe(session);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().text(), "session closed");
    {
      const auto closed = [&] { return viewer_is_closed(session); };
      const bool awaited = static_cast<bool>(co_await eventually(closed));
      EXPECT_TRUE(awaited);
    }
  });
}

TEST(ViewerSession, MouseMovesPassAStalledControlStreamAndOtherInputKeepsItsOrder) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto hosted = co_await start_hand_hosted(w, welcome_msg());
    CO_ASSERT(hosted->session);
    auto session = hosted->session;
    auto& host = hosted->host;
    auto& host_conn = hosted->host_conn;
    // The host reads nothing yet: the second text outruns the control stream's credit, the
    // writer stops there, the control channel stays full and keys queue behind it.
    const std::string big(1'000'000, 'x');
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(Access::of(*session).control_tx.try_send(ViewerMsg{ViewerMsg::Clipboard{big}}), async::TrySend::sent);
    // Small messages take up whatever room is left, until the channel refuses one.
    while (Access::of(*session).control_tx.try_send(ViewerMsg{ViewerMsg::RequestKeyframe{}}) == async::TrySend::sent) {
    }
    const std::vector<std::uint16_t> keys = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    // Keys are accepted although the channel is full: they wait in a queue of their own instead of
    // being refused.
    for (auto k : keys) EXPECT_TRUE(session->send_input(InputEvent{InputEvent::Key{k, false, true}}));

    // Moves made while the executor is busy collapse into the newest; the next one gets the next
    // number.
    EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{1, 1}}));
    // Replaces the move to 1,1 before it is sent. The first datagram is therefore number 0 with
    // 2,2, and the lost move uses up no number.
    EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{2, 2}}));
    for (const MouseDatagram expected : {MouseDatagram{0, 2, 2}, MouseDatagram{1, 3, 3}}) {
      auto read = host_conn->read_datagram();
      auto d = co_await async::with_timeout(std::move(read), 5s);
      CO_ASSERT(d && *d);
      EXPECT_EQ(parse_mouse_datagram(**d), expected);
      if (expected.seq == 0) {
        // Made only after datagram 0 has arrived, so this move cannot merge with the earlier ones
        // and must become number 1.
        EXPECT_TRUE(session->send_input(InputEvent{InputEvent::MouseMove{3, 3}}));
      }
    }

    // Once the host reads, the keys arrive after everything queued before them, in their order.
    std::vector<std::uint16_t> got;
    while (got.size() < keys.size()) {
      auto m = co_await host->read();
      CO_ASSERT(m);
      // Skips the texts and keyframe requests queued earlier. An Input that is not a key fails the
      // test, so a mouse move sent on the control stream would be noticed.
      if (const auto* input = std::get_if<ViewerMsg::Input>(&m->value)) {
        const auto* key = std::get_if<InputEvent::Key>(&input->value);
        CO_ASSERT(key);
        got.push_back(key->scancode);
      }
    }
    EXPECT_EQ(got, keys);
    co_await viewer_leave(session);
  });
}

TEST(ViewerSession, LeavingNeverWaitsForEverOnAFullControlChannel) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto hosted = co_await start_hand_hosted(w, welcome_msg());
    CO_ASSERT(hosted->session);
    auto session = hosted->session;
    // The host reads nothing: big texts stall the writer once the transport's send window is
    // full, then the channel fills.
    const std::string big(1'000'000, 'x');
    // The results are ignored because the channel may fill before all fourteen texts are in; the
    // loop below establishes the state that matters.
    for (int i = 0; i < 14; ++i) (void)Access::of(*session).control_tx.try_send(ViewerMsg{ViewerMsg::Clipboard{big}});
    // Keep the channel full until no room has appeared for a while: the writer is stuck.
    bool stuck = false;
    // Each round fills the channel, waits 300 ms and tries one more message. If that one fits, the
    // writer is still moving and another round follows, for about 30 seconds at most.
    for (int round = 0; round < 100 && !stuck; ++round) {
      while (Access::of(*session).control_tx.try_send(ViewerMsg{ViewerMsg::RequestKeyframe{}}) ==
             async::TrySend::sent) {
      }
      co_await sleep(300ms);
      stuck = Access::of(*session).control_tx.try_send(ViewerMsg{ViewerMsg::RequestKeyframe{}}) == async::TrySend::full;
    }
    CO_ASSERT(stuck);
    const auto t0 = std::chrono::steady_clock::now();
    co_await viewer_leave(session);
    const auto took = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that leaving did wait for room in the channel, the upper bound that it
    // gave up.
    EXPECT_GE(took, 1s) << "the writer never made room";
    EXPECT_LT(took, 5s);
    {
      // The session must close even though its writer is still stuck.
      const auto closed = [&] { return viewer_is_closed(session); };
      const bool awaited = static_cast<bool>(co_await eventually(closed));
      EXPECT_TRUE(awaited);
    }
  });
}

}  // namespace
}  // namespace tw::session
