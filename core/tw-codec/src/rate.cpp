/*
 * Adapts bit rate, frame rate and picture scale to network feedback. Each update first judges
 * congestion, then lowers the bit rate at once or raises it after a calm period, and finally picks
 * the frame rate and scale that this bit rate can feed. The current choice, the lowest round trip
 * seen and the two clocks persist between calls, so updates are expected in time order. A decision
 * is returned only when something changed.
 */
#include "tw/codec/rate.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "contract.hpp"

namespace tw::codec {
namespace {

using namespace std::chrono_literals;

constexpr double kCongestedLoss = 0.06;
constexpr double kHeavyLoss = 0.15;
constexpr auto kCongestedQueue = 120ms;
constexpr auto kHeavyQueue = 400ms;
constexpr auto kRttSlack = 40ms;
constexpr auto kDecreaseHoldOff = 500ms;
constexpr auto kCalmBeforeIncrease = 2s;
// After an increase the calm clock restarts 1.2 s in, so the next step comes 0.8 s later.
constexpr auto kCalmCredit = 1200ms;
constexpr double kLowBpp = 0.035;
constexpr double kHighBpp = 0.09;
constexpr int kMaxLadderRounds = 8;

void check_pair(std::uint32_t min, std::uint32_t max) {
  if (min > max)
    detail::contract_violation("min > max. min = " + std::to_string(min) + ", max = " + std::to_string(max));
}

void check_limits(const RateLimits& l) {
  check_pair(l.min_bitrate, l.max_bitrate);
  check_pair(l.min_fps, l.max_fps);
}

// std::clamp is undefined when min exceeds max, so the pair is checked first.
std::uint32_t clamp_checked(std::uint32_t v, std::uint32_t min, std::uint32_t max) {
  check_pair(min, max);
  return std::clamp(v, min, max);
}

// A product converted back to 32 bits: negative gives 0, too large the largest value, else the
// value truncated toward zero.
std::uint32_t sat(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// Empty when the clock reading lies before the reference point; callers treat that as "not enough
// time has passed".
std::optional<std::chrono::nanoseconds> elapsed(RateController::Clock::time_point now,
                                                RateController::Clock::time_point since) {
  if (since > now) return std::nullopt;
  return now - since;
}

bool is_rung(float s, float rung) { return std::fabs(s - rung) < 0.001f; }

}  // namespace

RateController::RateController(const RateLimits& limits, std::uint32_t width, std::uint32_t height,
                               std::uint32_t start_bitrate)
    : limits_(limits), width_(width), height_(height), bitrate_(start_bitrate), fps_(limits.max_fps) {
  check_limits(limits);
  detail::require(width >= 2 && height >= 2, "rate controller source size below 2");
}

void RateController::set_limits(const RateLimits& limits) {
  // Checked before anything is stored, so a bad pair leaves the old limits in force.
  check_limits(limits);
  limits_ = limits;
  bitrate_ = std::clamp(bitrate_, limits.min_bitrate, limits.max_bitrate);
  fps_ = std::clamp(fps_, limits.min_fps, limits.max_fps);
}

std::optional<RateDecision> RateController::update(Clock::time_point now, const NetworkFeedback& fb) {
  // The baseline only ever falls. With a lowest round trip of 20 ms, anything above 2 * 20 + 40 =
  // 80 ms counts as congestion.
  if (!min_rtt_ || fb.rtt < *min_rtt_) min_rtt_ = fb.rtt;

  const bool congested =
      fb.loss > kCongestedLoss || fb.queue_delay > kCongestedQueue || fb.rtt > 2 * *min_rtt_ + kRttSlack;
  const double factor = (fb.loss > kHeavyLoss || fb.queue_delay > kHeavyQueue) ? 0.6 : 0.85;

  std::uint32_t bitrate = bitrate_;
  if (congested) {
    // Reset before the hold-off check, so congestion too soon for another decrease still restarts
    // the wait for an increase.
    calm_since_.reset();
    if (last_decrease_) {
      const auto since = elapsed(now, *last_decrease_);
      if (!since || *since < kDecreaseHoldOff) return std::nullopt;
    }
    last_decrease_ = now;
    std::uint32_t candidate = sat(bitrate_ * factor);
    // What actually got through caps the rate, however mild the factor.
    if (fb.delivered > 0) candidate = std::min(candidate, sat(static_cast<double>(fb.delivered) * 0.95));
    // At 2,000,000 with mild congestion the candidate is about 1,700,000; if only 1,500,000 got
    // through, it drops to about 1,425,000. The minimum limit wins over both.
    bitrate = std::max(candidate, limits_.min_bitrate);
  } else {
    if (!calm_since_) calm_since_ = now;
    const auto calm = elapsed(now, *calm_since_);
    if (calm && *calm >= kCalmBeforeIncrease) {
      // The rate may not run more than a quarter ahead of what was delivered, but a low delivery
      // figure without congestion never lowers it: the ceiling is at least the current rate.
      const std::uint32_t ceiling =
          fb.delivered > 0 ? std::max(sat(static_cast<double>(fb.delivered) * 1.25), bitrate_) : limits_.max_bitrate;
      // Summed in 64 bits so that a rate near the 32-bit maximum cannot wrap before the limits
      // apply.
      const std::uint64_t raised = std::uint64_t{bitrate_} + sat(bitrate_ * 0.06);
      bitrate =
          static_cast<std::uint32_t>(std::min({raised, std::uint64_t{limits_.max_bitrate}, std::uint64_t{ceiling}}));
      calm_since_ = now - kCalmCredit;
    }
  }

  // Bits per pixel: 1,900,000 at 1280x720 and 60 fps gives about 0.034, below kLowBpp, while 30
  // fps gives about 0.069.
  auto bpp = [&](std::uint32_t f, float s) {
    const double sd = s;
    return bitrate / (f * (sd * height_) * (sd * width_));
  };
  std::uint32_t f = fps_;
  float s = scale_;

  // A low bit rate gives up frame rate first (to 30, then 15), sharpness only after that.
  for (int round = 0; round < kMaxLadderRounds && bpp(f, s) < kLowBpp; ++round) {
    if (f > std::max(limits_.min_fps, 30u)) {
      f = std::max({f / 2, limits_.min_fps, 30u});
    } else if (f > std::max(limits_.min_fps, 15u)) {
      f = std::max(limits_.min_fps, 15u);
    } else if (is_rung(s, 1.0f)) {
      s = 0.75f;
    } else if (is_rung(s, 0.75f)) {
      s = 0.5f;
    } else if (is_rung(s, 0.5f)) {
      break;
    }
  }
  // Climb back only while the rate would still be generous at full frame rate.
  for (int round = 0; round < kMaxLadderRounds && bpp(limits_.max_fps, s) > kHighBpp; ++round) {
    if (s < 1.0f) {
      s = is_rung(s, 0.5f) ? 0.75f : 1.0f;
    } else if (f < limits_.max_fps) {
      f = static_cast<std::uint32_t>(std::min(2 * std::uint64_t{f}, std::uint64_t{limits_.max_fps}));
    } else {
      break;
    }
  }

  f = clamp_checked(f, limits_.min_fps, limits_.max_fps);
  bitrate = clamp_checked(bitrate, limits_.min_bitrate, limits_.max_bitrate);

  if (s != scale_ || bitrate != bitrate_ || f != fps_) {
    bitrate_ = bitrate;
    fps_ = f;
    scale_ = s;
    return RateDecision{bitrate, f, s};
  }
  return std::nullopt;
}

}  // namespace tw::codec
