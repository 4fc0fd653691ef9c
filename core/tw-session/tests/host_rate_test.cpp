#include "host/rate.hpp"

#include <gtest/gtest.h>

namespace tw::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostRate, StartingPointOfEachPreset) {
  struct Case {
    QualityPreset preset;
    std::uint32_t max_fps;
    codec::RateLimits limits;
    std::uint32_t bitrate;
  };
  const Case cases[] = {
      {QualityPreset::speed, 60, {250'000, 4'000'000, 10, 30}, 1'750'000},
      {QualityPreset::balanced, 30, {400'000, 12'000'000, 10, 30}, 5'040'000},
      {QualityPreset::quality, 60, {800'000, 30'000'000, 10, 60}, 12'480'000},
      {QualityPreset::quality, 5, {800'000, 30'000'000, 10, 10}, 12'480'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(preset_text(c.preset)) + " " + std::to_string(c.max_fps));
    EXPECT_EQ(starting_limits(c.preset, c.max_fps), c.limits);
    EXPECT_EQ(starting_bitrate(c.limits), c.bitrate);
    CaptureControl control;
    RateAdaptation rate(c.preset, c.max_fps, 1920, 1080, control, Clock::now());
    EXPECT_EQ(control.target_bitrate.load(), c.bitrate);
    EXPECT_EQ(control.target_fps.load(), c.limits.max_fps);
    EXPECT_EQ(rate.controller().fps(), c.limits.max_fps);
  }
}

TEST(HostRate, ViewerQualityChoice) {
  struct Case {
    const char* preset;
    std::uint32_t config_fps;
    std::uint32_t asked_fps;
    codec::RateLimits limits;
  };
  const Case cases[] = {
      {"quality", 30, 60, {800'000, 30'000'000, 10, 30}},  // never above the host's setting
      {"quality", 30, 5, {800'000, 30'000'000, 10, 10}},   // never below 10
      {"fast", 60, 60, {400'000, 12'000'000, 10, 60}},     // unknown names are balanced
      {"Speed", 60, 60, {400'000, 12'000'000, 10, 60}},   {"speed", 60, 60, {250'000, 4'000'000, 10, 30}},
      {"balanced", 0, 60, {400'000, 12'000'000, 10, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    EXPECT_EQ(quality_limits(c.preset, c.config_fps, c.asked_fps), c.limits);
  }
  auto t = Clock::now();
  CaptureControl control;
  RateAdaptation rate(QualityPreset::balanced, 30, 1920, 1080, control, t);
  rate.set_quality("speed", 60);
  EXPECT_EQ(rate.controller().limits(), (codec::RateLimits{250'000, 4'000'000, 10, 30}));
  EXPECT_EQ(rate.controller().bitrate(), 4'000'000u);  // clamped into the new limits
  EXPECT_EQ(control.target_bitrate.load(), 5'040'000u) << "targets follow only at the next tick";
  // A calm link gives the controller nothing to decide; the clamped rate reaches the encoder anyway.
  for (int i = 0; i < 3; ++i) {
    t += 500ms;
    rate.tick(t, {20ms, 100 * std::uint64_t(i + 1), 0}, control, false);
    EXPECT_EQ(control.target_bitrate.load(), 4'000'000u) << "tick " << i;
  }
}

TEST(HostRate, RoundTripCapsTheFrameRate) {
  const std::pair<std::chrono::nanoseconds, std::uint32_t> cases[] = {
      {0ms, 60}, {103ms, 60}, {120ms, 45}, {200ms, 30}, {250ms, 20}, {500ms, 15}, {1s, 10}, {10s, 10},
  };
  for (auto [rtt, cap] : cases) EXPECT_EQ(rtt_fps_cap(rtt), cap) << rtt.count();
}

TEST(HostRate, TickMeasuresQueueingThroughputAndLoss) {
  auto t = Clock::now();
  CaptureControl control;
  RateAdaptation rate(QualityPreset::balanced, 60, 1920, 1080, control, t);

  // First tick: 1 MB delivered over 500 ms, 10 packets sent (too few for loss), 3 frames dropped.
  control.delivered_bytes = 1'000'000;
  control.queue_delay_us = 2'500;
  control.dropped_frames = 3;
  t += 500ms;
  auto line = rate.tick(t, {20ms, 10, 5}, control, true);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "[host] rtt=20ms sent+10 lost+5 q=2.5ms delivered=16000000 bps dropped=3 bitrate=5040000");

  // Five more drops raise the queue delay to 150 ms; the throughput is the best of the last six
  // samples; a count that goes down counts as 0.
  control.dropped_frames = 8;
  t += 500ms;
  line = rate.tick(t, {250ms, 4, 2}, control, true);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(0, line->find(" bitrate=")),
            "[host] rtt=250ms sent+0 lost+0 q=150ms delivered=16000000 bps dropped=8");
  EXPECT_EQ(control.target_fps.load(), 20u) << "a 250 ms round trip allows 20 frames a second";

  // Seven ticks later the first sample has left the history.
  for (int i = 0; i < 6; ++i) {
    t += 500ms;
    line = rate.tick(t, {20ms, 4, 2}, control, true);
  }
  EXPECT_NE(line->find(" delivered=0 bps"), std::string::npos) << *line;

  // A tick right after the previous one computes over 1 ms.
  control.delivered_bytes = control.delivered_bytes.load() + 125;
  line = rate.tick(t, {20ms, 4, 2}, control, true);
  EXPECT_NE(line->find(" delivered=1000000 bps"), std::string::npos) << *line;

  EXPECT_FALSE(rate.tick(t + 500ms, {20ms, 4, 2}, control, false));
}

TEST(HostRate, LossCountsFromTwentyOneSentPacketsAndLowersTheBitrate) {
  auto t = Clock::now();
  CaptureControl control;
  RateAdaptation rate(QualityPreset::balanced, 60, 1920, 1080, control, t);
  const auto start = control.target_bitrate.load();
  // 20 sent with 10 lost is not counted as loss; 21 sent with 10 lost is.
  t += 500ms;
  rate.tick(t, {20ms, 20, 10}, control, false);
  EXPECT_EQ(control.target_bitrate.load(), start);
  t += 500ms;
  rate.tick(t, {20ms, 41, 20}, control, false);
  EXPECT_LT(control.target_bitrate.load(), start);
}

// Delivery that keeps up with a frugal encoder says nothing about the path: a congested tick
// then lowers the bit rate by its factor, not down to what the encoder happened to need; delivery
// that falls behind the encoder still caps the decrease.
TEST(HostRate, DeliveryThatKeptUpWithTheEncoderIsNoMeasureOfThePath) {
  const struct {
    const char* name;
    std::uint64_t encoded, delivered;  // bytes in the congested tick
    std::uint32_t bitrate;             // after it
  } cases[] = {
      {"kept up", 20'000, 19'000, 4'284'000},     // 5,040,000 x 0.85
      {"fell behind", 200'000, 50'000, 760'000},  // 0.95 x 800,000 bit/s delivered
      {"nothing encoded", 0, 50'000, 760'000},    // no encoder count: a measurement
  };
  for (const auto& c : cases) {
    auto t = Clock::now();
    CaptureControl control;
    RateAdaptation rate(QualityPreset::balanced, 60, 1920, 1080, control, t);
    control.encoded_bytes = c.encoded;
    control.delivered_bytes = c.delivered;
    t += 500ms;
    rate.tick(t, {20ms, 100, 10}, control, false);  // 10 % loss: congested
    EXPECT_EQ(control.target_bitrate.load(), c.bitrate) << c.name;
  }
}

}  // namespace
}  // namespace tw::session
