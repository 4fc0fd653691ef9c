// Both real sides over loopback: a lost connection, cancelling either side at any moment, and
// nothing applied once the connection has closed.

#include "session_fixture.hpp"

#include <atomic>

namespace tw::session {
namespace {

using namespace testing;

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
    r->host_conn->close(7, "kill switch");  // as the engine would
    {
      const bool awaited = static_cast<bool>(co_await r->host.finished());
      CO_ASSERT(awaited);
    }
    const auto reason = r->host.text();
    EXPECT_TRUE(reason == "connection closed" || reason == "video sender stopped" ||
                reason.starts_with("control error: "))
        << reason;
    std::optional<SessionEvent> e;
    do {
      e = co_await next_event(*r);
    } while (e && !std::holds_alternative<SessionEvent::Ended>(e->value));
    CO_ASSERT(e);
    {
      const auto closed = [&] { return viewer_is_closed(r->viewer); };
      const bool awaited = static_cast<bool>(co_await eventually(closed));
      EXPECT_TRUE(awaited);
    }
  });
}

/// A capturer that tells when the capture thread has let it go.
class WatchedCapturer final : public capture::Capturer {
public:
  WatchedCapturer(std::unique_ptr<capture::Capturer> inner, std::shared_ptr<std::atomic<bool>> released)
      : inner_(std::move(inner)), released_(std::move(released)) {}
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
  explicit WatchedDecoder(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  ~WatchedDecoder() override { released_->store(true); }
  Result<std::vector<codec::DecodedFrame>> decode(std::span<const std::uint8_t> unit, std::uint64_t pts_us) override {
    return inner_->decode(unit, pts_us);
  }

private:
  std::unique_ptr<codec::VideoDecoder> inner_ = decoder();
  std::shared_ptr<std::atomic<bool>> released_;
};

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
      auto v = co_await ViewerSession::start(r->viewer_conn, w.viewer_config(), decoder(), r->ends.frame_tx,
                                             r->ends.event_tx);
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
          auto sent = send(*r, std::move(msg));
          co_await std::move(sent);
        }
        const auto entered = [&privacy] { return !privacy->calls().empty(); };
        const bool awaited = co_await eventually(entered);
        CO_ASSERT(awaited);
      }
      r->host.cancel->emit(asio::cancellation_type::terminal);
      if (moment == Moment::during_a_blocking_call) {
        co_await sleep(20ms);
        privacy->open();
      }
      const bool finished = co_await r->host.finished();
      CO_ASSERT(finished);
      EXPECT_TRUE(*r->host.cancelled);
      EXPECT_TRUE(released->load()) << "the capture thread has ended before the session completes";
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
      asio::co_spawn(
          w.io, std::move(start),
          asio::bind_cancellation_slot(cancel->slot(), [finished](std::exception_ptr, auto) { *finished = true; }));
      auto host = co_await RawHost::accept(*conns.first);  // takes Hello and never answers
      CO_ASSERT(host);
      cancel->emit(asio::cancellation_type::terminal);
      const auto done = [finished] { return *finished; };
      const bool awaited = co_await eventually(done, 3000ms);
      EXPECT_TRUE(awaited);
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
      auto v =
          co_await ViewerSession::start(r->viewer_conn, w.viewer_config(), std::make_unique<WatchedDecoder>(released),
                                        r->ends.frame_tx, r->ends.event_tx);
      CO_ASSERT(v);
      r->ends.frame_tx.reset();
      r->ends.event_tx.reset();
      auto frame = co_await next_frame(*r);
      CO_ASSERT(frame);
      v->reset();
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
  auto privacy = std::make_shared<GatedPrivacy>();
  auto config = w.host_config();
  config.privacy = privacy;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    // The first toggle holds the loop while the rest of the flood queues up behind it.
    for (int i = 0; i < 400; ++i) {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{i % 2 == 0}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(r->viewer->send_input(InputEvent{InputEvent::Key{0x1E, false, i % 2 == 0}}));
    // The loop is held in the first toggle (a busy machine may not have reached it yet).
    {
      const auto entered = [&privacy] { return !privacy->calls().empty(); };
      const bool held = co_await eventually(entered);
      CO_ASSERT(held);
    }
    // The host's event queue is full once its control reader leaves bytes unread.
    const auto backlog = [&r] { return r->host_conn->stats().unread_bytes > 0; };
    {
      const bool awaited = co_await eventually(backlog);
      CO_ASSERT(awaited);
    }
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
    EXPECT_EQ(privacy->calls(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(calls_named(*platform.injector, "key").empty());
  });
}

}  // namespace
}  // namespace tw::session
