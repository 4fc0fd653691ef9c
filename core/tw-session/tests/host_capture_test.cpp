#include "host/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tw/codec/decoder.hpp"

namespace tw::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A desktop whose monitors show a solid colour that changes only when asked (or on every grab
// while `moving`). A grab without a change waits up to its timeout for one, as a real capturer
// does.
class ScriptedCapturer final : public capture::Capturer {
public:
  explicit ScriptedCapturer(std::vector<capture::RawMonitor> monitors) : monitors_(std::move(monitors)) {}

  std::atomic<bool> moving{true};
  std::atomic<int> grab_ms{0};  // how long reading the screen takes
  std::atomic<int> pending_changes{0};
  std::atomic<int> fail_grabs{0};

  std::vector<capture::MonitorInfo> monitors() const override {
    std::vector<capture::MonitorInfo> out;
    for (const auto& m : monitors_) out.push_back(m.info());
    return out;
  }
  Result<void> select_monitor(std::uint32_t index) override {
    for (std::size_t i = 0; i < monitors_.size(); ++i) {
      if (monitors_[i].index == index) {
        current_ = i;
        pending_changes = 1;
        return {};
      }
    }
    return fail("no such monitor");
  }
  Result<std::optional<capture::CapturedFrame>> grab(std::chrono::nanoseconds timeout) override {
    if (fail_grabs > 0) {
      --fail_grabs;
      return fail("lost");
    }
    if (!moving) {
      const auto until = Clock::now() + timeout;
      while (pending_changes.load() == 0 && Clock::now() < until) std::this_thread::sleep_for(500us);
      if (pending_changes.load() == 0) return std::optional<capture::CapturedFrame>();
    }
    if (pending_changes > 0) --pending_changes;
    std::this_thread::sleep_for(std::chrono::milliseconds(grab_ms.load()));
    const auto& m = monitors_[current_];
    capture::CapturedFrame f;
    f.width = m.width;
    f.height = m.height;
    f.stride = std::size_t(m.width) * 4;
    auto picture = std::make_shared<common::Picture>();
    picture->data.assign(f.stride * m.height, static_cast<std::uint8_t>(++shade_ * 37));
    f.picture = std::move(picture);
    return std::optional<capture::CapturedFrame>(std::move(f));
  }
  std::vector<capture::RawMonitor> raw_monitors() const override { return monitors_; }
  std::uint32_t current_monitor() const override { return monitors_[current_].index; }

private:
  std::vector<capture::RawMonitor> monitors_;
  std::size_t current_ = 0;
  int shade_ = 0;
};

struct Pipeline {
  explicit Pipeline(std::vector<capture::RawMonitor> monitors, std::uint32_t fps = 30, bool moving = true) {
    auto cap = std::make_unique<ScriptedCapturer>(std::move(monitors));
    cap->moving = moving;
    cap->pending_changes = moving ? 0 : 1;
    capturer = cap.get();
    control = std::make_shared<CaptureControl>(0);
    control->target_fps = fps;
    control->target_bitrate = 2'000'000;
    auto [tx, rx] = async::make_channel<VideoPacket>(kFrameChannelCapacity);
    frames = std::move(rx);
    thread = std::thread(host_stream_loop, std::move(cap), codec::new_h264_encoder(), control, std::move(tx), 0u);
  }
  ~Pipeline() {
    control->stop = true;
    frames.close();
    if (thread.joinable()) thread.join();
  }
  VideoPacket next(std::chrono::milliseconds wait = 5000ms) {
    auto [status, p] = frames.recv_for(wait);
    EXPECT_EQ(status, async::RecvStatus::item);
    return p ? std::move(*p) : VideoPacket{};
  }

  ScriptedCapturer* capturer;
  std::shared_ptr<CaptureControl> control;
  async::Receiver<VideoPacket> frames;
  std::thread thread;
};

capture::RawMonitor monitor(std::uint32_t index, std::uint32_t w, std::uint32_t h, bool primary = false) {
  return {"M" + std::to_string(index), index, 0, 0, w, h, primary};
}

TEST(HostStreamLoop, FirstUnitIsAKeyframeNumberedOneAndSizesAreMadeEven) {
  Pipeline p({monitor(0, 1921, 1081, true)});
  auto first = p.next();
  EXPECT_EQ(first.header.seq, 1u);
  EXPECT_TRUE(first.header.keyframe);
  EXPECT_EQ(first.header.width, 1920);
  EXPECT_EQ(first.header.height, 1080);
  EXPECT_EQ(first.header.length, first.payload.size());
  EXPECT_EQ(first.header.monitor, 0);
  auto second = p.next();
  EXPECT_EQ(second.header.seq, 2u);
  EXPECT_FALSE(second.header.keyframe);
  EXPECT_GT(second.header.pts_us, first.header.pts_us);

  // What was sent decodes to the encoded size.
  auto decoder = codec::open_h264_decoder();
  ASSERT_TRUE(decoder);
  auto pictures = (*decoder)->decode(first.payload, first.header.pts_us);
  ASSERT_TRUE(pictures);
  ASSERT_FALSE(pictures->empty());
  EXPECT_EQ(pictures->front().picture->width, 1920u);
  EXPECT_GE(pictures->front().picture->height, 1080u);
}

TEST(HostStreamLoop, PacesToTheTargetFrameRateAndTreatsZeroAsOne) {
  Pipeline p({monitor(0, 64, 64)}, 0);
  auto a = p.next();
  auto b = p.next(3000ms);
  // The moving screen offers a new picture on every grab; only one a second is encoded. Each
  // picture is stamped when its grab ran, which a busy machine may delay by a fraction of the
  // interval; two pictures a second would be half as far apart.
  EXPECT_EQ(b.header.seq, a.header.seq + 1);
  EXPECT_GE(b.header.pts_us - a.header.pts_us, 750'000u);
}

TEST(HostStreamLoop, TheTimeAGrabTakesDoesNotStretchTheFrameInterval) {
  // 10 frames a second of a moving screen whose every grab takes 50 ms: pictures 100 ms apart, not
  // 150. Grabs begin an interval apart; their pictures, stamped when taken, by as much give or take
  // how long each grab took. The median gap, so that a busy machine's odd late grab does not count.
  Pipeline p({monitor(0, 64, 64)}, 10);
  p.capturer->grab_ms = 50;
  (void)p.next();
  auto last = p.next();
  std::vector<std::uint64_t> gaps;
  for (int i = 0; i < 11; ++i) {
    auto next = p.next();
    gaps.push_back(next.header.pts_us - last.header.pts_us);
    last = std::move(next);
  }
  std::nth_element(gaps.begin(), gaps.begin() + 5, gaps.end());
  EXPECT_GE(gaps[5], 90'000u);
  EXPECT_LT(gaps[5], 125'000u);
}

TEST(HostStreamLoop, StillScreenIsRefreshedAboutEveryHalfSecondAndKeyframesComeAtOnce) {
  Pipeline p({monitor(0, 64, 64)}, 30, false);
  auto first = p.next();
  auto refresh = p.next(3000ms);
  EXPECT_FALSE(refresh.header.keyframe);
  EXPECT_GE(refresh.header.pts_us - first.header.pts_us, 500'000u);

  p.control->keyframe_requested = true;
  auto key = p.next(3000ms);
  EXPECT_TRUE(key.header.keyframe);
  // A refresh would come at least half a second after the previous picture's deadline.
  EXPECT_LT(key.header.pts_us - refresh.header.pts_us, 500'000u) << "a requested keyframe waits for no refresh";
}

// The grey level of a packet's picture, decoded after the packets before it.
int grey(codec::VideoDecoder& decoder, const VideoPacket& packet) {
  auto pictures = decoder.decode(packet.payload, packet.header.pts_us);
  EXPECT_TRUE(pictures && !pictures->empty());
  if (!pictures || pictures->empty()) return -1;
  return pictures->back().picture->data[0];
}

TEST(HostStreamLoop, AChangeRightAfterAFrameGoesOutAtTheNextDeadline) {
  Pipeline p({monitor(0, 64, 64)}, 30, false);
  auto decoder = codec::open_h264_decoder();
  ASSERT_TRUE(decoder);
  auto last = p.next();
  int shown = grey(**decoder, last);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // The screen changes well within the frame interval after a frame, then stays still.
    p.capturer->pending_changes = 1;
    auto changed = p.next(3000ms);
    int now_shown = grey(**decoder, changed);
    if (now_shown == shown && changed.header.pts_us - last.header.pts_us >= 500'000u) {
      // The still screen's refresh, because a busy machine let this thread set the change only
      // after the refresh was due: the change goes out next.
      last = std::move(changed);
      changed = p.next(3000ms);
      now_shown = grey(**decoder, changed);
    }
    EXPECT_NE(now_shown, shown) << "the picture before the change went out again";
    EXPECT_LT(changed.header.pts_us - last.header.pts_us, 500'000u) << "sent by the still screen's refresh";
    shown = now_shown;
    last = std::move(changed);
  }
}

TEST(HostStreamLoop, MonitorSwitchGivesAKeyframeOfTheNewMonitor) {
  Pipeline p({monitor(0, 64, 48), monitor(1, 96, 80)});
  (void)p.next();
  p.control->request_monitor(1);
  for (int i = 0; i < 20; ++i) {
    auto packet = p.next();
    if (packet.header.monitor != 1) continue;
    EXPECT_TRUE(packet.header.keyframe);
    EXPECT_EQ(packet.header.width, 96);
    EXPECT_EQ(packet.header.height, 80);
    EXPECT_EQ(p.control->shown_monitor.load(), 1u);
    // An unknown monitor keeps the current one.
    p.control->request_monitor(7);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(p.next().header.monitor, 1);
    EXPECT_EQ(p.control->shown_monitor.load(), 1u);
    return;
  }
  FAIL() << "no frame of monitor 1";
}

TEST(HostStreamLoop, FullChannelDropsCountsAndAsksForAKeyframe) {
  Pipeline p({monitor(0, 64, 64)}, 60);
  const auto deadline = Clock::now() + 5s;
  while (p.control->dropped_frames.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GT(p.control->dropped_frames.load(), 0u);
  std::uint64_t seq = 0;
  for (int i = 0; i < 3; ++i) seq = p.next().header.seq;  // what was queued before the drop
  auto after = p.next();
  EXPECT_TRUE(after.header.keyframe);
  EXPECT_GT(after.header.seq, seq + 1) << "the dropped packets leave a gap in the numbers";
}

TEST(HostStreamLoop, EndsOnStopEvenWhileGrabsFailAndWhenTheReceiverGoes) {
  {
    Pipeline p({monitor(0, 64, 64)});
    p.capturer->fail_grabs = 1'000'000;
    p.control->stop = true;
    p.thread.join();  // a failing capturer must not hide the stop flag
  }
  {
    Pipeline p({monitor(0, 64, 64)});
    (void)p.next();
    p.frames = async::Receiver<VideoPacket>();  // the sender side ends: the thread returns by itself
    p.thread.join();
  }
}

TEST(HostStreamLoop, TimingSwitchPrintsTheAverageEncodeTimeEverySixtyPictures) {
  ::setenv("TW_SESSION_TIMING", "1", 1);
  ::testing::internal::CaptureStdout();
  {
    Pipeline p({monitor(0, 64, 64)}, 60);
    for (int i = 0; i < 61; ++i) (void)p.next();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("TW_SESSION_TIMING");
  const std::string head = "[host] avg encode (incl. colour conversion) ";
  ASSERT_TRUE(out.starts_with(head)) << out;
  EXPECT_TRUE(out.substr(head.size()).find(" ms over 60 frames\n") != std::string::npos) << out;
  const std::string number = out.substr(head.size(), out.find(' ', head.size()) - head.size());
  EXPECT_EQ(number.size() - number.find('.'), 2u) << "one decimal: " << number;
}

TEST(HostStreamLoop, UnencodableSizeSendsNothing) {
  Pipeline p({monitor(0, 1, 1)});
  EXPECT_EQ(p.frames.recv_for(300ms).first, async::RecvStatus::empty);
}

}  // namespace
}  // namespace tw::session
