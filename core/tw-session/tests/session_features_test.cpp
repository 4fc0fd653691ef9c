// Both real sides over loopback: clipboard, chat, privacy mode, restart and recording.

#include "session_fixture.hpp"

namespace tw::session {
namespace {

using namespace testing;

/// Moves the host's time on by `d` and waits until the loop has handled what that woke: both
/// tickers (clipboard and rate) are asleep again and a marker sent after their ticks is answered.
asio::awaitable<void> pass_host_time(Running& r, async::VirtualTime& time, std::chrono::milliseconds d) {
  time.advance(d);
  const auto asleep = [&time] { return time.sleepers() == 2; };
  {
    auto wait = eventually(asleep);
    const bool awaited = static_cast<bool>(co_await std::move(wait));
    EXPECT_TRUE(awaited);
  }
  {
    auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};
    auto sent = send(r, std::move(msg));
    co_await std::move(sent);
  }
  auto next = next_event(r);
  auto marker = co_await std::move(next);
  EXPECT_TRUE(marker && std::holds_alternative<SessionEvent::MonitorChanged>(marker->value));
}

TEST(Session, ClipboardTravelsBothWaysWithoutEcho) {
  World w;
  FakePlatform platform;
  auto time = std::make_shared<async::VirtualTime>();
  auto config = w.host_config();
  config.time = time;
  run(w.io, [&]() -> asio::awaitable<void> {
    platform.clipboard->set_by_other_program("already there");
    auto starting = start_pair(w, platform, std::move(config), w.viewer_config());
    auto r = co_await std::move(starting);
    CO_ASSERT(r->viewer);
    {
      auto msg = ViewerMsg{ViewerMsg::Clipboard{"from the viewer"}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      const auto written = [&] { return !platform.clipboard->writes().empty(); };
      auto wait = eventually(written);
      const bool awaited = static_cast<bool>(co_await std::move(wait));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(platform.clipboard->writes().front(), "from the viewer");
    // Two polls pass (one clipboard period each) and send nothing back.
    auto first_poll = pass_host_time(*r, *time, 300ms);
    co_await std::move(first_poll);
    auto second_poll = pass_host_time(*r, *time, 300ms);
    co_await std::move(second_poll);
    platform.clipboard->set_by_other_program("from the host");
    time->advance(300ms);
    auto next = next_event(*r);
    auto e = co_await std::move(next);
    CO_ASSERT(e);
    // Neither the text there at the start nor the viewer's own text came back first.
    EXPECT_EQ(*e, (SessionEvent{SessionEvent::Clipboard{"from the host"}}));
    auto leaving = leave(*r);
    co_await std::move(leaving);
  });
}

TEST(Session, ChatTravelsBothWaysWithinItsLimits) {
  World w;
  FakePlatform platform;
  run(w.io, [&]() -> asio::awaitable<void> {
    std::vector<std::string> heard;
    auto chat_tx_chat_rx_pair = async::make_channel<std::string>(async::kUnbounded);
    auto chat_tx = std::move(std::get<0>(chat_tx_chat_rx_pair));
    auto chat_rx = std::move(std::get<1>(chat_tx_chat_rx_pair));
    auto config = w.host_config();
    config.on_chat = [&heard](std::string t) { heard.push_back(std::move(t)); };
    config.local_chat = std::move(chat_rx);
    auto starting = start_pair(w, platform, std::move(config), w.viewer_config());
    auto r = co_await std::move(starting);
    CO_ASSERT(r->viewer);
    {
      auto msg = ViewerMsg{ViewerMsg::Chat{"hi"}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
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
      const auto both_heard = [&] { return heard.size() == 2; };
      auto wait = eventually(both_heard);
      const bool awaited = static_cast<bool>(co_await std::move(wait));
      CO_ASSERT(awaited);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"hi", "bye"}));

    (void)chat_tx.try_send(std::string(4097, 'y'));
    (void)chat_tx.try_send(std::string(4096, 'z'));
    auto next = next_event(*r);
    auto e = co_await std::move(next);
    CO_ASSERT(e);
    EXPECT_EQ(*e, (SessionEvent{SessionEvent::Chat{std::string(4096, 'z')}}));
    chat_tx.reset();  // the host user's chat ends; the session goes on
    {
      auto msg = ViewerMsg{ViewerMsg::SelectMonitor{0}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    auto changed = next_event(*r);
    auto after = co_await std::move(changed);
    CO_ASSERT(after);
    EXPECT_TRUE(std::holds_alternative<SessionEvent::MonitorChanged>(after->value));
    auto leaving = leave(*r);
    co_await std::move(leaving);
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
    auto starting = start_pair(w, platform, std::move(config), w.viewer_config());
    auto r = co_await std::move(starting);
    CO_ASSERT(r->viewer);
    EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::Key{0x2A, false, true}}));  // shift held

    {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto next = next_event(*r);
      auto awaited = co_await std::move(next);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::PrivacyChanged{true}}));
    }
    EXPECT_TRUE(platform.privacy->active());
    {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto next = next_event(*r);
      auto awaited = co_await std::move(next);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Restarting{}}));
    }
    EXPECT_EQ(platform.actions->restarts(), 1);
    platform.actions->fail_with("no");
    {
      auto msg = ViewerMsg{ViewerMsg::Restart{}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto next = next_event(*r);
      auto awaited = co_await std::move(next);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Denied{"restart"}}));
    }
    platform.actions->fail_with(std::nullopt);

    // Recording is refused while the host does not allow it, every time.
    for (int i = 0; i < 2; ++i) {
      {
        auto msg = ViewerMsg{ViewerMsg::SetRecording{true}};
        auto sent = send(*r, std::move(msg));
        co_await std::move(sent);
      }
      {
        auto next = next_event(*r);
        auto awaited = co_await std::move(next);
        EXPECT_EQ(awaited, (SessionEvent{SessionEvent::Denied{"recording"}}));
      }
    }
    {
      auto msg = ViewerMsg{ViewerMsg::SetRecording{false}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    {
      auto next = next_event(*r);
      auto awaited = co_await std::move(next);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::RecordingChanged{false}}));
    }
    EXPECT_TRUE(recording.empty());

    auto leaving = leave(*r);
    co_await std::move(leaving);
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
    auto starting = start_pair(w, platform, std::move(config), w.viewer_config());
    auto r = co_await std::move(starting);
    CO_ASSERT(r->viewer);

    // The viewer's recorder taps every access unit from a keyframe on.
    auto unit_tx_unit_rx_pair = async::make_channel<RecordedUnit>(async::kUnbounded);
    auto unit_tx = std::move(std::get<0>(unit_tx_unit_rx_pair));
    auto unit_rx = std::move(std::get<1>(unit_tx_unit_rx_pair));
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
      auto next = next_event(*r);
      auto awaited = co_await std::move(next);
      EXPECT_EQ(awaited, (SessionEvent{SessionEvent::RecordingChanged{true}}));
    }
    EXPECT_EQ(recording, (std::vector<bool>{true}));
    bool keyframe_seen = false;
    for (int i = 0; i < 60 && !keyframe_seen; ++i) {
      auto recv = unit_rx.recv();
      auto timed = async::with_timeout(std::move(recv), 5000ms);
      auto unit = co_await std::move(timed);
      CO_ASSERT(unit && *unit);
      EXPECT_EQ((*unit)->width, 640u);
      keyframe_seen = (*unit)->keyframe;
    }
    EXPECT_TRUE(keyframe_seen);
    viewer_stop_recording(r->viewer);
    auto leaving = leave(*r);
    co_await std::move(leaving);
    EXPECT_EQ(recording, (std::vector<bool>{true, false})) << "the end reports the recording stopped";
  });
}

}  // namespace
}  // namespace tw::session
