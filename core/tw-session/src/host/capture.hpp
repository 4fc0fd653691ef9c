#pragma once
// The host's media pipeline: the capture-and-encode thread and the state it shares with the
// session loop, the video sender and the rate adaptation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tw/capture/capturer.hpp"
#include "tw/codec/encoder.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/session/protocol/video.hpp"

namespace tw::session {

/// What the session loop, the capture thread, the video sender and the per-frame stream tasks
/// share. Every counter and flag is one atomic word.
struct CaptureControl {
  explicit CaptureControl(std::uint32_t start_monitor = 0) : shown_monitor(start_monitor) {}

  std::atomic<std::uint64_t> dropped_frames{0};   ///< encoded frames never sent
  std::atomic<std::uint64_t> queue_delay_us{0};   ///< wait of the last sent frame, enqueue to send
  std::atomic<std::uint64_t> delivered_bytes{0};  ///< header and payload bytes the viewer acknowledged
  std::atomic<std::uint64_t> encoded_bytes{0};    ///< header and payload bytes of frames queued to send
  std::atomic<std::uint32_t> target_bitrate{0};   ///< bit/s
  std::atomic<std::uint32_t> target_fps{0};
  std::atomic<bool> stop{false};
  /// The next encoded frame must be a keyframe; only the capture thread clears it.
  std::atomic<bool> keyframe_requested{true};
  /// The monitor the capture thread is capturing (changes only when a switch succeeded); the
  /// session maps pointer positions over this monitor.
  std::atomic<std::uint32_t> shown_monitor;

  /// Asks the capture thread to switch monitors at its next pass.
  void request_monitor(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    pending_monitor_ = index;
  }
  std::optional<std::uint32_t> take_pending_monitor() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_monitor_, std::nullopt);
  }

private:
  std::mutex mutex_;
  std::optional<std::uint32_t> pending_monitor_;
};

/// One encoded access unit waiting to be sent.
/// `header.seq` is 1 for the session's first encoded unit, +1 for every later one; `header.pts_us`
/// counts from the start of the capture thread to when the picture was taken.
struct VideoPacket {
  VideoHeader header;
  std::vector<std::uint8_t> payload;  ///< Annex-B, `header.length` bytes
  std::chrono::steady_clock::time_point enqueued;
};

/// The frame channel's capacity: the capture thread never waits on it.
inline constexpr std::size_t kFrameChannelCapacity = 3;

/// The body of the capture thread: grabs the selected monitor, paces to `target_fps`, encodes
/// and queues packets without waiting. Returns when `stop` is set or the channel's receiver is
/// gone; returning drops the capturer and the encoder.
void host_stream_loop(std::unique_ptr<capture::Capturer> capturer, std::unique_ptr<codec::VideoEncoder> encoder,
                      std::shared_ptr<CaptureControl> control, async::Sender<VideoPacket> frames,
                      std::uint32_t start_monitor);

/// True when `name` is set in the environment to valid UTF-8 (diagnostic switches).
bool env_switch_on(const char* name);

}  // namespace tw::session
