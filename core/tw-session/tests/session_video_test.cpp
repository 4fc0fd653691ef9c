// Both real sides over loopback with the platform's stand-ins on the host and the real H.264
// encoder and decoder: video, audio and either side's end.

#include "session_fixture.hpp"

namespace tw::session {
namespace {

using namespace testing;

// Runs a whole host and a whole viewer against each other and checks what each one sees of the
// other. The first test does so twice over one World: once the viewer leaves, once the host ends
// the session after a message that breaks the protocol. Results are read from the host task's
// final text, the viewer's events and its connection's close info. The audio test wires both ends
// by hand, because a source and encoder must go into the host's media and a decoder and sample
// channel into the viewer before either starts.
TEST(Session, VideoFlowsAndEitherSideEndsCleanly) {
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    {
      FakePlatform platform;
      auto r = co_await start_pair(w, platform, w.host_config(), w.viewer_config());
      CO_ASSERT(r->viewer);
      EXPECT_EQ(r->viewer->width(), 640u);
      EXPECT_EQ(r->viewer->height(), 360u);
      EXPECT_EQ(r->viewer->fps(), 30u);
      auto first = co_await next_frame(*r);
      CO_ASSERT(first);
      EXPECT_TRUE(first->keyframe);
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
        const auto closed = [&] { return viewer_is_closed(r->viewer); };
        // Closing finishes some time after leaving returns, so the state is polled, and the close
        // info is read only after that.
        const bool awaited = static_cast<bool>(co_await eventually(closed));
        EXPECT_TRUE(awaited);
      }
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
        // A second Hello in a running session is what makes the host end it with "protocol
        // violation".
        auto msg = ViewerMsg{ViewerMsg::Hello{1, "again", kSessionId}};
        auto sent = send(*r, std::move(msg));
        co_await std::move(sent);
      }
      {
        const bool awaited = static_cast<bool>(co_await r->host.finished());
        CO_ASSERT(awaited);
      }
      EXPECT_EQ(r->host.text(), "protocol violation");
      std::optional<SessionEvent> ended;
      // Other events may come before Ended, so up to ten are looked at before the test gives up.
      for (int i = 0; i < 10 && !ended; ++i) {
        auto e = co_await next_event(*r);
        if (e && std::holds_alternative<SessionEvent::Ended>(e->value)) ended = e;
      }
      CO_ASSERT(ended);
      // The viewer gets the general reason; the violation itself shows only in the host's own
      // result.
      EXPECT_EQ(std::get<SessionEvent::Ended>(ended->value).reason, "host ended the session");
      {
        const auto closed = [&] { return viewer_is_closed(r->viewer); };
        const bool awaited = static_cast<bool>(co_await eventually(closed));
        CO_ASSERT(awaited);
      }
      auto info = r->viewer_conn->close_info();
      EXPECT_EQ(info->reason, "session ended");
      EXPECT_EQ(info->code, 0u);
    }
  });
}

// Audio, when the host has a source and the viewer an output (the engine gives neither).

class CountingSource final : public platform::AudioSource {
public:
  Result<std::vector<float>> read(std::chrono::milliseconds) override {
    // Paces the source at about one packet every 10 ms, as a real device would, instead of
    // flooding the viewer's buffer.
    std::this_thread::sleep_for(10ms);
    // Counts 1, 2 and so on to 199, then 0, so each value fits the single byte that ByteEncoder
    // keeps.
    return std::vector<float>{static_cast<float>(++n_ % 200)};
  }

private:
  int n_ = 0;
};

class ByteEncoder final : public platform::AudioEncoder {
public:
  Result<std::vector<std::uint8_t>> encode(std::span<const float> samples) override {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(samples[0])};
  }
};

class ByteDecoder final : public AudioDecoder {
public:
  Result<std::vector<float>> decode(std::optional<std::span<const std::uint8_t>> packet) override {
    // A byte decodes to 0 to 255, so -1 can only mean a gap and the test can tell the two apart.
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
    auto v = co_await ViewerSession::start(conns.second, w.viewer_config(), decoder(), ends.frame_tx, ends.event_tx,
                                           std::move(audio));
    CO_ASSERT(v);
    std::vector<float> heard;
    while (heard.size() < 10) {
      auto recv = sink.second.recv();
      auto samples = co_await async::with_timeout(std::move(recv), 5000ms);
      // The outer check catches the timeout, the inner one a channel that has ended.
      CO_ASSERT(samples && *samples);
      heard.push_back((**samples)[0]);
    }
    // Played in order, one packet a tick, starting where the buffer first filled.
    for (std::size_t i = 1; i < heard.size(); ++i) {
      // Pairs touching a gap are not compared: in 4, -1, 6 neither step is checked, while 6, 7
      // must rise by one.
      if (heard[i] >= 0 && heard[i - 1] >= 0) {
        EXPECT_EQ(heard[i], heard[i - 1] + 1) << i;
      }
    }
    co_await viewer_leave(*v);
    const bool finished = co_await host.finished();
    EXPECT_TRUE(finished);
  });
}

}  // namespace
}  // namespace tw::session
