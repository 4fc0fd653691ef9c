// Both real sides over loopback: clipboard, chat, privacy mode, restart and recording.

#include "session_fixture.hpp"

namespace tw::session {
namespace {

using namespace testing;

/// Moves the host's time on by `d` and waits until the loop has handled what that woke: both
/// tickers (clipboard and rate) are asleep again and a marker sent after their ticks is answered.
asio::awaitable<void> pass_host_time(Running& r, async::VirtualTime& time, std::chrono::milliseconds d) {
  time.advance(d);
  // Both tickers must be asleep again before the caller advances the clock once more. The wait
  // itself runs on real time, as `eventually` polls the steady clock while the virtual one stands
  // still.
  const auto asleep = [&time] { return time.sleepers() == 2; };
  {
    const bool awaited = static_cast<bool>(co_await eventually(asleep));
    EXPECT_TRUE(awaited);
  }
  {
    // The marker can be any request that is answered with one event of its own; selecting monitor
    // 0 brings back `MonitorChanged`.
    auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};
    auto sent = send(r, std::move(msg));
    co_await std::move(sent);
  }
  auto marker = co_await next_event(r);
  // Events come in order, so anything the ticks had sent, such as an echoed clipboard text, would
  // be read here in place of the marker and fail the check.
  EXPECT_TRUE(marker && std::holds_alternative<SessionEvent::MonitorChanged>(marker->value));
}

TEST(Session, ClipboardTravelsBothWaysWithoutEcho) {
  World w;
  FakePlatform platform;
  // The host's config and the test share this clock, so clipboard polls happen only when the test
  // advances it.
  auto time = std::make_shared<async::VirtualTime>();
  auto config = w.host_config();
  config.time = time;
  run(w.io, [&]() -> asio::awaitable<void> {
    // Set before the session starts, so that the text counts as old and must not be sent to the
    // viewer.
    platform.clipboard->set_by_other_program("already there");
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    {
      auto msg = ViewerMsg{ViewerMsg::Clipboard{"from the viewer"}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      // The viewer's text has to be on the host's clipboard before time moves; polls that ran
      // earlier would prove nothing about an echo.
      const auto written = [&] { return !platform.clipboard->writes().empty(); };
      const bool awaited = static_cast<bool>(co_await eventually(written));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(platform.clipboard->writes().front(), "from the viewer");
    // Two polls pass (one clipboard period each) and send nothing back.
    co_await pass_host_time(*r, *time, 300ms);
    co_await pass_host_time(*r, *time, 300ms);
    platform.clipboard->set_by_other_program("from the host");
    // Time is advanced directly here, since `pass_host_time` takes the next event for its marker
    // and would swallow the clipboard event awaited below.
    time->advance(300ms);
    auto e = co_await next_event(*r);
    CO_ASSERT(e);
    // Neither the text there at the start nor the viewer's own text came back first.
    EXPECT_EQ(*e, (SessionEvent{SessionEvent::Clipboard{"from the host"}}));
    co_await leave(*r);
  });
}

TEST(Session, ChatTravelsBothWaysWithinItsLimits) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    // The chat callback keeps a reference to this vector, so it has to outlive the host session;
    // `leave` waits for that session to finish.
    std::vector<std::string> heard;
    auto chat_tx_chat_rx_pair = async::make_channel<std::string>(async::kUnbounded);
    auto chat_tx = std::move(std::get<0>(chat_tx_chat_rx_pair));
    auto chat_rx = std::move(std::get<1>(chat_tx_chat_rx_pair));
    auto config = w.host_config();
    config.on_chat = [&heard](std::string t) { heard.push_back(std::move(t)); };
    config.local_chat = std::move(chat_rx);
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    {
      auto msg = ViewerMsg{ViewerMsg::Chat{"hi"}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      // One byte over the limit of 4096. `send` still expects success, so an overlong text is
      // dropped without an error to the sender and the session goes on.
      auto msg = ViewerMsg{ViewerMsg::Chat{std::string(4097, 'x')}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto msg = ViewerMsg{ViewerMsg::Chat{"bye"}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      // "bye" was sent last, so two entries settle the matter: had the long text got through, the
      // second entry would be that text and the comparison below would fail.
      const auto both_heard = [&] { return heard.size() == 2; };
      const bool awaited = static_cast<bool>(co_await eventually(both_heard));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"hi", "bye"}));

    (void)chat_tx.try_send(std::string(4097, 'y'));
    (void)chat_tx.try_send(std::string(4096, 'z'));
    // The 4097-byte text was queued first, yet the first event is the 4096-byte one: the longer
    // text is dropped whole, not cut to size, and the limit itself is still allowed.
    auto e = co_await next_event(*r);
    CO_ASSERT(e);
    EXPECT_EQ(*e, (SessionEvent{SessionEvent::Chat{std::string(4096, 'z')}}));
    chat_tx.reset();  // the host user's chat ends; the session goes on
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    auto after = co_await next_event(*r);
    CO_ASSERT(after);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::MonitorChanged>(after->value));
    co_await leave(*r);
  });
}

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
    // No release is ever sent for this key, so the `key_up` for 0x2A checked at the end has to
    // come from the host's own end steps.
    EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::Key{0x2A, false, true}}));  // shift held

    {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      // Waiting for the answer first makes the check of the fake's state below free of a race with
      // the host.
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::PrivacyChanged{true}}));
    }
    EXPECT_TRUE(platform.privacy->active());
    {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Restarting{}}));
    }
    EXPECT_EQ(platform.actions->restarts(), 1);
    // A restart that fails is answered with `Denied`, the same event as a refusal, and leaves the
    // session running.
    platform.actions->fail_with("no");
    {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Denied{"restart"}}));
    }
    platform.actions->fail_with(std::nullopt);

    // Recording is refused while the host does not allow it, every time.
    for (int i = 0; i < 2; ++i) {
      {
        // Both rounds must bring their own `Denied`; a limit on repeated notices, like the one for
        // file refusals, would leave the second wait without an event.
        auto msg = ViewerMsg{ViewerMsg::SetRecording{true}};
        auto sent = send(*r, std::move(msg));
        co_await std::move(sent);
      }
      {
        auto awaited = co_await next_event(*r);
        EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Denied{"recording"}}));
      }
    }
    {
      // Switching off is answered even though nothing was recording and recording is not allowed.
      // The `on_recording` callback stays silent, as the empty vector below shows.
      auto msg = ViewerMsg{ViewerMsg::SetRecording{false}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto awaited = co_await next_event(*r);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::RecordingChanged{false}}));
    }
    EXPECT_TRUE(recording.empty());

    // `leave` returns once the host session has its result, so the end steps can be checked right
    // after it without polling.
    co_await leave(*r);
    EXPECT_FALSE(platform.privacy->active()) << "privacy mode ends with the session";
    EXPECT_EQ(platform.actions->locks(), 1);
    EXPECT_EQ(platform.injector->released(), (std::vector<Call>{{"key_up", {0x2A, 0}, {}}}));
  });
}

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
    // The tap is set before the keyframe is requested, so the requested keyframe cannot pass by
    // unrecorded.
    r->viewer->record_to(std::move(unit_tx));
    auto set = viewer_send_set_recording(r->viewer, true);
    {
      const bool awaited = static_cast<bool>(co_await std::move(set));
      EXPECT_TRUE(awaited);
    }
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
    // The limits of 60 units and five seconds for each make a stream without a keyframe fail the
    // test instead of hanging it.
    for (int i = 0; i < 60 && !keyframe_seen; ++i) {
      auto recv = unit_rx.recv();
      auto unit = co_await async::with_timeout(std::move(recv), 5000ms);
      // The outer value is empty on a timeout, the inner one when the channel has closed; both
      // must be ruled out before the unit is read.
      CO_ASSERT(unit && *unit);
      EXPECT_EQ((*unit)->width, 640u);
      keyframe_seen = (*unit)->keyframe;
    }
    EXPECT_TRUE(keyframe_seen);
    viewer_stop_recording(r->viewer);
    co_await leave(*r);
    // Read only after `leave`, because the closing `false` is reported as part of the session's
    // end.
    EXPECT_EQ(recording, (std::vector<bool>{true, false})) << "the end reports the recording stopped";
  });
}

}  // namespace
}  // namespace tw::session
