#pragma once
/// The host's rate controller: network measurements in, encoder bit rate, frame rate and picture
/// scale out. Plain computation: the caller passes the current instant.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tw::codec {

/// The bounds in force. Invariant: min ≤ max for both pairs.
struct RateLimits {
  std::uint32_t min_bitrate = 0;  ///< bit/s
  std::uint32_t max_bitrate = 0;  ///< bit/s
  std::uint32_t min_fps = 0;
  std::uint32_t max_fps = 0;

  friend bool operator==(const RateLimits&, const RateLimits&) = default;
};

/// One measurement of the path.
struct NetworkFeedback {
  std::chrono::nanoseconds rtt{0};          ///< current round-trip estimate
  std::chrono::nanoseconds queue_delay{0};  ///< how long encoded frames wait before sending
  std::uint64_t delivered = 0;              ///< acknowledged throughput, bit/s; 0 = no measurement
  float loss = 0;                           ///< fraction of packets lost since the last measurement
};

/// The controller's new values after an update that changed any of them.
struct RateDecision {
  std::uint32_t bitrate = 0;
  std::uint32_t fps = 0;
  float scale = 1.0f;

  friend bool operator==(const RateDecision&, const RateDecision&) = default;
};

class RateController {
public:
  using Clock = std::chrono::steady_clock;

  /// `width` and `height` (each at least 2) are the source size that bits per pixel refer to for
  /// the controller's whole life. The frame rate starts at `max_fps`, the scale at 1.0.
  RateController(const RateLimits& limits, std::uint32_t width, std::uint32_t height, std::uint32_t start_bitrate);

  /// Folds one measurement in. Returns the new values when the bit rate, frame rate or scale
  /// changed; the controller's timers and minimum round trip move either way.
  std::optional<RateDecision> update(Clock::time_point now, const NetworkFeedback& feedback);

  /// Installs new limits and clamps the current bit rate and frame rate into them.
  void set_limits(const RateLimits& limits);

  std::uint32_t bitrate() const { return bitrate_; }
  std::uint32_t fps() const { return fps_; }
  float scale() const { return scale_; }
  const RateLimits& limits() const { return limits_; }

private:
  std::optional<std::chrono::nanoseconds> min_rtt_;
  std::optional<Clock::time_point> last_decrease_;
  std::optional<Clock::time_point> calm_since_;
  RateLimits limits_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t bitrate_;
  std::uint32_t fps_;
  float scale_ = 1.0f;
};

}  // namespace tw::codec
