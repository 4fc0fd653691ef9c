/*
 * Drives RateController with made-up feedback and time points, so that each decision can be
 * checked exactly and without waiting. update() returns a RateDecision only when something changes
 * and std::nullopt otherwise; the accessors show the state in between. Updates within a test build
 * on each other, since the controller remembers the calm period, the last decrease and the minimum
 * round trip. Expected bitrates are exact products of the start value.
 */
#include "tw/codec/rate.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tw::codec {
namespace {

using namespace std::chrono_literals;
using Clock = RateController::Clock;

constexpr RateLimits kBalanced{400'000, 12'000'000, 10, 60};
// Every time in the tests is an offset from this fixed instant, so the real clock plays no part.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

// A delivered rate of 0 sets no ceiling on increases, as the plain six percent steps show.
NetworkFeedback calm(std::uint64_t delivered = 0) { return {20ms, 0ms, delivered, 0.0f}; }

RateController balanced(std::uint32_t start = 5'040'000) { return RateController(kBalanced, 1920, 1080, start); }

TEST(RateController, FirstCalmUpdateOnlyStartsTheTimer) {
  RateController rc = balanced();
  EXPECT_EQ(rc.update(t0, calm()), std::nullopt);
  EXPECT_EQ(rc.bitrate(), 5'040'000u);
  EXPECT_EQ(rc.fps(), 60u);
  EXPECT_EQ(rc.scale(), 1.0f);
}

// The first step needs 2 s of calm, one millisecond less is not enough. 5,040,000 × 1.06 =
// 5,342,400, and the second step compounds to 5,662,944.
TEST(RateController, CalmRaisesSixPercentEveryStep) {
  RateController rc = balanced();
  rc.update(t0, calm());
  EXPECT_EQ(rc.update(t0 + 1999ms, calm()), std::nullopt);
  EXPECT_EQ(rc.update(t0 + 2s, calm()), (RateDecision{5'342'400, 60, 1.0f}));
  // The next step needs another 0.8 s of calm.
  EXPECT_EQ(rc.update(t0 + 2799ms, calm()), std::nullopt);
  EXPECT_EQ(rc.update(t0 + 2800ms, calm()), (RateDecision{5'662'944, 60, 1.0f}));
}

TEST(RateController, DeliveredThroughputCapsTheIncrease) {
  RateController rc = balanced();
  rc.update(t0, calm());
  // Ceiling max(1.25 × 4,000,000, 5,040,000): no increase, yet the calm clock moves on.
  EXPECT_EQ(rc.update(t0 + 2s, calm(4'000'000)), std::nullopt);
  EXPECT_EQ(rc.bitrate(), 5'040'000u);
  EXPECT_EQ(rc.update(t0 + 2799ms, calm()), std::nullopt);
  // The step starts from the unchanged 5,040,000. The later measurement of 5,000,000 gives a
  // ceiling of 6,250,000, above the next step, so it does not limit it.
  EXPECT_EQ(rc.update(t0 + 2800ms, calm()), (RateDecision{5'342'400, 60, 1.0f}));
  // A generous measurement lets it rise the full step.
  EXPECT_EQ(rc.update(t0 + 3600ms, calm(5'000'000)), (RateDecision{5'662'944, 60, 1.0f}));
}

TEST(RateController, CongestionDecreases) {
  struct Case {
    const char* name;
    NetworkFeedback feedback;
    RateDecision expected;
  };
  // Mild congestion keeps 85 percent (4,284,000) and heavy congestion 60 percent (3,024,000). With
  // 3,000,000 delivered the result is 95 percent of that, 2,850,000, because it is lower than the
  // mild cut. The frame rate drops to 30 in the same update.
  const Case cases[] = {
      {"mild loss", {20ms, 0ms, 0, 0.10f}, {4'284'000, 30, 1.0f}},
      {"heavy loss", {20ms, 0ms, 0, 0.20f}, {3'024'000, 30, 1.0f}},
      {"loss with a lower delivered rate", {20ms, 0ms, 3'000'000, 0.10f}, {2'850'000, 30, 1.0f}},
      {"queueing", {20ms, 121ms, 0, 0.0f}, {4'284'000, 30, 1.0f}},
      {"long queue", {20ms, 401ms, 0, 0.0f}, {3'024'000, 30, 1.0f}},
      {"round trip growth alone stays mild", {10s, 0ms, 0, 0.0f}, {4'284'000, 30, 1.0f}},
  };
  for (const Case& c : cases) {
    RateController rc = balanced();
    // The first update fixes the minimum round trip at 20 ms.
    rc.update(t0, calm());
    EXPECT_EQ(rc.update(t0 + 100ms, c.feedback), c.expected) << c.name;
  }
}

TEST(RateController, ThresholdsAreStrict) {
  const NetworkFeedback at_threshold[] = {
      {20ms, 0ms, 0, 0.06f}, {20ms, 120ms, 0, 0.0f}, {80ms, 0ms, 0, 0.0f},  // exactly 2 × 20 ms + 40 ms
  };
  for (const NetworkFeedback& fb : at_threshold) {
    RateController rc = balanced();
    rc.update(t0, calm());
    EXPECT_EQ(rc.update(t0 + 100ms, fb), std::nullopt);
    // Not congested, so calm time kept counting from t0.
    EXPECT_EQ(rc.update(t0 + 2s, calm()), (RateDecision{5'342'400, 60, 1.0f}));
  }
}

TEST(RateController, HoldOffAfterADecreaseStillResetsCalm) {
  const NetworkFeedback lossy{20ms, 0ms, 0, 0.10f};
  RateController rc = balanced();
  // A decrease needs no earlier update: the very first one may already cut the rate.
  ASSERT_TRUE(rc.update(t0, lossy));
  EXPECT_EQ(rc.update(t0 + 499ms, lossy), std::nullopt);
  EXPECT_EQ(rc.bitrate(), 4'284'000u);
  EXPECT_EQ(rc.fps(), 30u);
  // The held-off update restarted the calm clock: calm from 600 ms needs until 2.6 s.
  EXPECT_EQ(rc.update(t0 + 600ms, calm()), std::nullopt);
  EXPECT_EQ(rc.update(t0 + 2599ms, calm()), std::nullopt);
  EXPECT_EQ(rc.update(t0 + 2600ms, calm()), (RateDecision{4'541'040, 30, 1.0f}));
  // Exactly 500 ms after a decrease the next one is allowed.
  RateController again = balanced();
  again.update(t0, lossy);
  // The second cut applies to the reduced rate: 4,284,000 × 0.85 = 3,641,400.
  EXPECT_EQ(again.update(t0 + 500ms, lossy), (RateDecision{3'641'400, 30, 1.0f}));
  // A clock that went backwards counts as too soon.
  EXPECT_EQ(again.update(t0, lossy), std::nullopt);
}

TEST(RateController, LadderDownToTheFloorInOneUpdate) {
  // The bitrate is already at its minimum, so frame rate and scale give way instead, both within
  // one update.
  RateController rc = balanced(400'000);
  EXPECT_EQ(rc.update(t0, calm()), (RateDecision{400'000, 15, 0.5f}));
}

TEST(RateController, LadderUpToFullRateInOneUpdate) {
  RateController rc = balanced(400'000);
  ASSERT_EQ(rc.update(t0, calm()), (RateDecision{400'000, 15, 0.5f}));
  // Raising the minimum lifts the bitrate at once. The next update then restores frame rate and
  // scale after only 100 ms, so this climb does not wait for the 2 s calm period.
  rc.set_limits({12'000'000, 12'000'000, 10, 60});
  EXPECT_EQ(rc.bitrate(), 12'000'000u);
  EXPECT_EQ(rc.update(t0 + 100ms, calm()), (RateDecision{12'000'000, 60, 1.0f}));
}

TEST(RateController, ClimbsOnlyWhenFullRateStaysGenerous) {
  // For 1920 × 1080 at 60 fps these rates are about 0.088 and 0.096 bits per pixel; only the
  // second is enough to leave 30 fps.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{11'000'000, 30}, {12'000'000, 60}};
  for (auto [bitrate, fps] : cases) {
    // Start at 30 fps, then allow 60.
    RateController rc({400'000, 12'000'000, 10, 30}, 1920, 1080, bitrate);
    rc.set_limits(kBalanced);
    rc.update(t0, calm());
    EXPECT_EQ(rc.fps(), fps) << bitrate;
  }
}

TEST(RateController, SetLimitsClamps) {
  RateController rc = balanced();
  // Bitrate and frame rate are pulled into the new range immediately, without an update() in
  // between.
  rc.set_limits({250'000, 4'000'000, 10, 30});
  EXPECT_EQ(rc.bitrate(), 4'000'000u);
  EXPECT_EQ(rc.fps(), 30u);
  EXPECT_EQ(rc.scale(), 1.0f);
}

TEST(RateController, MinimumFrameRateAboveThirty) {
  // At this bitrate the frame rate falls to 30 under the usual limits; here the minimum of 40
  // stops it earlier.
  RateController rc({400'000, 12'000'000, 40, 60}, 1920, 1080, 4'284'000);
  EXPECT_EQ(rc.update(t0, calm()), (RateDecision{4'284'000, 40, 1.0f}));
}

TEST(RateControllerDeathTest, InvertedLimitsStop) {
  RateController rc = balanced();
  // The bitrate pair and the frame rate pair are checked separately but share one message, so the
  // numbers tell them apart.
  EXPECT_DEATH(rc.set_limits({5, 4, 10, 60}), "min > max. min = 5, max = 4");
  EXPECT_DEATH(rc.set_limits({1, 4, 61, 60}), "min > max. min = 61, max = 60");
}

}  // namespace
}  // namespace tw::codec
