#pragma once
/// How a hosted session steers its bit rate and frame rate: quality presets, the starting point,
/// the viewer's quality choice and the 500 ms rate tick.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "host/capture.hpp"
#include "tw/codec/rate.hpp"
#include "tw/session/host.hpp"

namespace tw::session {

struct PresetRow {
  std::uint32_t min_bitrate = 0;
  std::uint32_t max_bitrate = 0;
  std::uint32_t fps_cap = 0;
};

PresetRow preset_row(QualityPreset preset);

/// The host always lets the frame rate fall to 10.
inline constexpr std::uint32_t kMinFps = 10;

/// Limits at the start of a session: the preset's bit rates, frame rates 10 .. min(max(max_fps,
/// 10), the preset's cap).
codec::RateLimits starting_limits(QualityPreset preset, std::uint32_t max_fps);
/// Limits after the viewer's `SetQuality`: the viewer can lower the frame rate below the host's
/// `max_fps` setting but never raise it above.
codec::RateLimits quality_limits(std::string_view preset, std::uint32_t config_max_fps, std::uint32_t requested_fps);
/// 0.4 of the way from the minimum to the maximum bit rate.
std::uint32_t starting_bitrate(const codec::RateLimits& limits);
/// The frame-rate cap a round trip allows: 60, 45, 30, 20, 15 or 10.
std::uint32_t rtt_fps_cap(std::chrono::nanoseconds rtt);

/// What the rate tick reads from the connection.
struct LinkSample {
  std::chrono::nanoseconds rtt{0};
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
};

/// The rate controller of one session with its tick bookkeeping. Lives on the session loop.
class RateAdaptation {
public:
  using Clock = std::chrono::steady_clock;

  /// Sets the starting limits and bit rate and writes the first targets into `control`.
  /// `width` and `height` are the start monitor's size (kept for the whole session).
  RateAdaptation(QualityPreset preset, std::uint32_t max_fps, std::uint32_t width, std::uint32_t height,
                 CaptureControl& control, Clock::time_point now);

  /// The viewer's `SetQuality`. Targets follow at the next tick, a bit rate clamped into the new
  /// limits included.
  void set_quality(std::string_view preset, std::uint32_t requested_fps);

  /// One tick: builds the feedback, updates the controller and writes the targets. Returns the
  /// diagnostic line (without line feed) when `want_line`.
  std::optional<std::string> tick(Clock::time_point now, const LinkSample& link, CaptureControl& control,
                                  bool want_line);

  const codec::RateController& controller() const { return controller_; }

private:
  std::uint32_t config_max_fps_;
  codec::RateController controller_;
  std::uint64_t prev_sent_ = 0;
  std::uint64_t prev_lost_ = 0;
  std::uint64_t prev_dropped_ = 0;
  std::uint64_t prev_delivered_ = 0;
  std::uint64_t prev_encoded_ = 0;
  Clock::time_point prev_tick_;
  std::deque<std::uint64_t> delivered_history_;
};

}  // namespace tw::session
