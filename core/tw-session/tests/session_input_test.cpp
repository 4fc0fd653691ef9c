// Both real sides over loopback: input, in order and under the session's permissions and limits.

#include "session_fixture.hpp"

#include "viewer/session.hpp"

namespace tw::session {
namespace {

using namespace testing;

// Events enter through the viewer's `send_input` and come out as calls recorded by the fake
// injector, so the expected calls show what the host applied. A position is handed on unchanged
// ({100, 200} arrives as {100, 200}), and the monitor it belongs to is told separately through
// `set_monitor_rect`. After the switch the last rectangle has to be the second monitor's, {640,
// 100, 320, 240}.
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
      const auto arrived = [&] {
        // Seven events are sent. The move is counted apart, because it travels as a datagram and
        // may arrive before or after the keys, and button 7 is dropped on the way, which leaves
        // five other calls to wait for.
        return calls_except_moves(inj).size() >= 5 && !calls_named(inj, "mouse_move").empty();
      };
      const bool awaited = static_cast<bool>(co_await eventually(arrived));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(calls_except_moves(inj), (std::vector<Call>{{"key", {0x1E, 0, 1}, {}},
                                                          {"key", {0x1E, 0, 0}, {}},
                                                          {"button", {0, 1}, {}},
                                                          {"wheel", {0, -120}, {}},
                                                          {"text", {}, "é"}}));
    EXPECT_EQ(calls_named(inj, "set_monitor_rect").front().args, (std::vector<std::int64_t>{0, 0, 640, 360}));
    EXPECT_EQ(calls_named(inj, "mouse_move").front().args, (std::vector<std::int64_t>{100, 200}));

    // After a monitor switch the same position lands on the other monitor.
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{1}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    auto changed = co_await next_event(*r);
    CO_ASSERT(changed);
    EXPECT_EQ(*changed, (SessionEvent{SessionEvent::MonitorChanged{1, 320, 240}}));
    // Frames of the first monitor, 640 wide, may still be queued, so they are skipped until one
    // with the new width of 320 comes. That one has to be a keyframe, since an H.264 decoder can't
    // begin a new picture size from differences.
    for (int i = 0; i < 30; ++i) {
      auto f = co_await next_frame(*r);
      CO_ASSERT(f);
      if (f->picture->width != 320) continue;
      EXPECT_TRUE(f->keyframe);
      break;
    }
    EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::MouseMove{65535, 0}}));
    {
      const auto moved = [&] { return calls_named(inj, "mouse_move").size() == 2; };
      const bool awaited = static_cast<bool>(co_await eventually(moved));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(calls_named(inj, "set_monitor_rect").back().args, (std::vector<std::int64_t>{640, 100, 320, 240}));

    // Unknown monitors change nothing and get no answer: the next event answers the marker.
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{9}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      // Monitor 1 is shown already, yet selecting it again is answered, which is what lets it
      // serve as the marker.
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{1}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    auto answer = co_await next_event(*r);
    EXPECT_EQ(answer, (SessionEvent{SessionEvent::MonitorChanged{1, 320, 240}}));
    co_await leave(*r);
    // The left button is still down when the session ends (button 7 never reached the injector).
    EXPECT_EQ(inj.released(), (std::vector<Call>{{"button_up", {0}, {}}}));
  });
}

/// The engine's table of viewer sessions as the surface window's input path sees it.
class OneSession final : public ViewerSessions {
public:
  OneSession(std::string id, std::shared_ptr<ViewerSession> s) : id_(std::move(id)), session_(std::move(s)) {}
  // Hands out a further owner of the session, so the session stays alive while an input task works
  // with it. An id that differs from the stored one gives an error and not a null pointer.
  Result<std::shared_ptr<ViewerSession>> viewer_session(std::string_view id) override {
    if (id != id_) return fail("no such session");
    return session_;
  }

private:
  std::string id_;
  std::shared_ptr<ViewerSession> session_;
};

// `viewer_input_task` returns nothing that could be checked, so the injector's record is the
// evidence: key 0x10 went to an id that the table doesn't hold and must be missing, while 0x11
// must appear twice, down and then up.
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
      const auto keyed = [&] { return calls_named(*platform.injector, "key").size() == 2; };
      const bool awaited = co_await eventually(keyed);
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(calls_named(*platform.injector, "key"),
              (std::vector<Call>{{"key", {0x11, 0, 1}, {}}, {"key", {0x11, 0, 0}, {}}}));
    EXPECT_EQ(error_text(SessionError::transport("session closed")).text(), "transport: session closed");
    co_await leave(*r);
    // A session that has ended takes no more events; the failure goes nowhere.
    viewer_input_task(table, "s-1", InputEvent{InputEvent::Key{0x12, false, true}});
  });
}

TEST(Session, MouseDatagramsWrapAndStaleOnesAreDropped) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
    CO_ASSERT(r->viewer);
    auto& inj = *platform.injector;
    // The next move takes the stored number 65535 and the one after it wraps to 0 in 16 bits, so
    // the host has to treat 0 as newer than 65535.
    Access::of(*r->viewer).mouse_seq->store(65535);
    // 65535, then 0: one newer.
    for (std::uint16_t i : {1, 2}) {
      EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::MouseMove{i, i}}));
      // Each move is awaited before the next is made. Two moves made in a row could collapse into
      // the newer one, and the number 65535 would then not be seen apart from 0.
      const auto moved = [&] { return calls_named(inj, "mouse_move").size() == i; };
      const bool awaited = static_cast<bool>(co_await eventually(moved));
      CO_ASSERT(awaited);
    }
    // A repeated and an older number are dropped.
    (void)r->viewer_conn->send_datagram(encode_mouse_datagram({0, 3, 3}));
    (void)r->viewer_conn->send_datagram(encode_mouse_datagram({65000, 4, 4}));
    // These bytes must not turn into a move. The accepted numbers are 65535, 0 and 1, which makes
    // three recorded calls; a fourth would mean that this datagram or one of the stale ones got
    // through.
    const std::uint8_t eight[8] = {0xA1, 0, 5, 0, 5, 0, 5, 0};
    (void)r->viewer_conn->send_datagram(eight);
    (void)r->viewer_conn->send_datagram(encode_mouse_datagram({1, 6, 6}));
    {
      const auto moved = [&] { return calls_named(inj, "mouse_move").size() == 3; };
      const bool awaited = static_cast<bool>(co_await eventually(moved));
      CO_ASSERT(awaited);
    }
    co_await sleep(50ms);
    auto moves = calls_named(inj, "mouse_move");
    EXPECT_EQ(moves.size(), 3u);
    EXPECT_EQ(moves.back().args, (std::vector<std::int64_t>{6, 6}));
    co_await leave(*r);
  });
}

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
      auto msg = ViewerMsg{InputEvent{InputEvent::Key{0x1E, false, (i % 2) == 0}}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};  // a marker after the burst
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    // The marker's answer has to be the first event read. A notice about the flood, had the host
    // sent one, would turn up here in its place.
    auto marker = co_await next_event(*r);
    CO_ASSERT(marker);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::MonitorChanged>(marker->value)) << "no Denied for a flood";
    EXPECT_EQ(calls_named(*platform.injector, "key").size(), 600u) << "the bucket's burst, and not one key more";
    co_await leave(*r);
  });
}

TEST(Session, ViewOnlySessionsInjectNothingAndDenialsAreRateLimited) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto config = w.host_config();
    config.mode = "view";
    // Privacy and restart both get a working control, so the refusals below come from the
    // view-only mode and not from a control that is absent.
    config.privacy = platform.control;
    config.system_actions = platform.actions;
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    EXPECT_FALSE(r->viewer->permissions().input);
    // `send_input` returns true even though the session may not send input: the viewer accepts the
    // events, and the host is the side that refuses them.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::Key{0x1E, false, true}}));
    EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::MouseMove{5, 5}}));
    {
      // Ten refused keys give one notice (the refused mouse datagram gives none).
      auto first = co_await next_event(*r);
      EXPECT_EQ(first, (SessionEvent{SessionEvent::Denied{"input"}}));
    }
    for (int i = 0; i < 10; ++i) {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};  // marker
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    // Collects what comes before the marker's answer, so that the comparison is exact: ten restart
    // requests must give one notice, and the privacy request still gets its own, because the limit
    // applies to each kind of refusal apart.
    std::vector<SessionEvent> got;
    for (;;) {
      auto e = co_await next_event(*r);
      CO_ASSERT(e);
      if (std::holds_alternative<SessionEvent::MonitorChanged>(e->value)) break;
      got.push_back(*e);
    }
    EXPECT_EQ(got, (std::vector<SessionEvent>{{SessionEvent::Denied{"restart"}}, {SessionEvent::Denied{"privacy"}}}));
    EXPECT_TRUE(calls_named(*platform.injector, "key").empty());
    EXPECT_TRUE(calls_named(*platform.injector, "mouse_move").empty());
    EXPECT_EQ(platform.actions->restarts(), 0);
    co_await leave(*r);
  });
}

}  // namespace
}  // namespace tw::session
