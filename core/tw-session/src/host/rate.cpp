#include "host/rate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tw/common/duration.hpp"

namespace tw::session {

namespace {

using std::chrono::nanoseconds;

std::uint64_t saturate_u64(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::uint32_t saturate_u32(float v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

PresetRow preset_row(QualityPreset preset) {
  switch (preset) {
    case QualityPreset::speed: return {250'000, 4'000'000, 30};
    case QualityPreset::balanced: return {400'000, 12'000'000, 60};
    case QualityPreset::quality: return {800'000, 30'000'000, 60};
  }
  return {400'000, 12'000'000, 60};
}

QualityPreset preset_from_text(std::string_view text) {
  if (text == "speed") return QualityPreset::speed;
  if (text == "quality") return QualityPreset::quality;
  return QualityPreset::balanced;
}

std::string_view preset_text(QualityPreset preset) {
  switch (preset) {
    case QualityPreset::speed: return "speed";
    case QualityPreset::balanced: return "balanced";
    case QualityPreset::quality: return "quality";
  }
  return "balanced";
}

codec::RateLimits starting_limits(QualityPreset preset, std::uint32_t max_fps) {
  const auto row = preset_row(preset);
  return {row.min_bitrate, row.max_bitrate, kMinFps, std::min(std::max(max_fps, kMinFps), row.fps_cap)};
}

codec::RateLimits quality_limits(std::string_view preset, std::uint32_t config_max_fps, std::uint32_t requested_fps) {
  const auto row = preset_row(preset_from_text(preset));
  const std::uint32_t fps = std::min(std::max<std::uint32_t>(config_max_fps, 1), requested_fps);
  return {row.min_bitrate, row.max_bitrate, kMinFps, std::min(std::max(fps, kMinFps), row.fps_cap)};
}

std::uint32_t starting_bitrate(const codec::RateLimits& limits) {
  const float min = static_cast<float>(limits.min_bitrate);
  const float max = static_cast<float>(limits.max_bitrate);
  return saturate_u32(min + 0.4f * (max - min));
}

std::uint32_t rtt_fps_cap(nanoseconds rtt) {
  const double x = 8.0 / (std::chrono::duration<double>(rtt).count() + 0.03);
  for (std::uint32_t cap : {60u, 45u, 30u, 20u, 15u}) {
    if (x >= cap) return cap;
  }
  return 10;
}

RateAdaptation::RateAdaptation(QualityPreset preset, std::uint32_t max_fps, std::uint32_t width, std::uint32_t height,
                               CaptureControl& control, Clock::time_point now)
    : config_max_fps_(max_fps),
      controller_(starting_limits(preset, max_fps), std::max<std::uint32_t>(width, 2),
                  std::max<std::uint32_t>(height, 2), starting_bitrate(starting_limits(preset, max_fps))),
      prev_tick_(now) {
  control.target_bitrate.store(controller_.bitrate());
  control.target_fps.store(controller_.limits().max_fps);
}

void RateAdaptation::set_quality(std::string_view preset, std::uint32_t requested_fps) {
  controller_.set_limits(quality_limits(preset, config_max_fps_, requested_fps));
}

// The share of the bytes encoded in a tick that, delivered in the same tick, shows the path kept up.
constexpr double kKeptUp = 0.75;

std::optional<std::string> RateAdaptation::tick(Clock::time_point now, const LinkSample& link, CaptureControl& control,
                                                bool want_line) {
  const std::uint64_t d_sent = link.sent_packets >= prev_sent_ ? link.sent_packets - prev_sent_ : 0;
  const std::uint64_t d_lost = link.lost_packets >= prev_lost_ ? link.lost_packets - prev_lost_ : 0;
  prev_sent_ = link.sent_packets;
  prev_lost_ = link.lost_packets;

  nanoseconds q = std::chrono::microseconds(control.queue_delay_us.load());
  const std::uint64_t dropped = control.dropped_frames.load();
  if (dropped >= prev_dropped_ + 5) q = std::max<nanoseconds>(q, std::chrono::milliseconds(150));
  prev_dropped_ = dropped;

  const std::uint64_t delivered_total = control.delivered_bytes.load();
  const double d_bytes = static_cast<double>(delivered_total) - static_cast<double>(prev_delivered_);
  const double seconds = std::max(std::chrono::duration<double>(now - prev_tick_).count(), 0.001);
  // Delivery that kept up with the encoder measures the encoder, not the path: the quality floor
  // makes a still or simple screen need far less than the link carries, and such a sample taken
  // as the path's capacity would pull every decrease down to it. It counts as no measurement.
  const std::uint64_t encoded_total = control.encoded_bytes.load();
  const double d_encoded = static_cast<double>(encoded_total) - static_cast<double>(prev_encoded_);
  prev_encoded_ = encoded_total;
  const bool encoder_limited = d_encoded > 0 && d_bytes >= kKeptUp * d_encoded;
  const std::uint64_t sample = encoder_limited ? 0 : saturate_u64(d_bytes * 8.0 / seconds);
  prev_delivered_ = delivered_total;
  prev_tick_ = now;
  delivered_history_.push_back(sample);
  if (delivered_history_.size() == 7) delivered_history_.pop_front();
  const std::uint64_t delivered = *std::max_element(delivered_history_.begin(), delivered_history_.end());

  const float loss = d_sent >= 21 ? static_cast<float>(d_lost) / static_cast<float>(d_sent) : 0.0f;

  std::optional<std::string> line;
  if (want_line) {
    line = "[host] rtt=" + common::format_duration(link.rtt) + " sent+" + std::to_string(d_sent) + " lost+" +
           std::to_string(d_lost) + " q=" + common::format_duration(q) + " delivered=" + std::to_string(delivered) +
           " bps dropped=" + std::to_string(dropped) + " bitrate=" + std::to_string(controller_.bitrate());
  }

  // Without a decision the controller's bit rate is still the one in force: a quality choice may
  // have clamped it, and on a calm link no decision would ever carry that to the encoder.
  const auto decision = controller_.update(now, {link.rtt, q, delivered, loss});
  control.target_bitrate.store(decision ? decision->bitrate : controller_.bitrate());
  control.target_fps.store(std::max(kMinFps, std::min(rtt_fps_cap(link.rtt), controller_.fps())));
  return line;
}

}  // namespace tw::session
