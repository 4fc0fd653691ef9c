#pragma once
// The viewer's video path after the network: putting frames back in order, waiting a short,
// round-trip-dependent time for missing ones, skipping to keyframes, decoding and handing the
// pictures on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tw/codec/decoder.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/session/frame_sink.hpp"
#include "tw/session/protocol/video.hpp"
#include "tw/session/viewer.hpp"

namespace tw::session {

/// One frame read whole from its stream.
struct ReceivedFrame {
  VideoHeader header;
  std::vector<std::uint8_t> payload;  ///< exactly `header.length` bytes
  std::chrono::steady_clock::time_point received_at;
};

/// The reorder state of the decode thread, apart from the decoder (no threads, no clock).
class FrameReorder {
public:
  using Clock = std::chrono::steady_clock;

  /// Frames held ahead of a missing one are capped; beyond either cap the wait ends at once.
  struct Caps {
    std::size_t frames = 240;
    std::size_t bytes = 64u << 20;
  };

  FrameReorder() = default;
  explicit FrameReorder(Caps caps) : caps_(caps) {}

  /// Takes a received frame. True when the frames held went over a cap, which skips to the
  /// oldest held frame and needs a keyframe, as an expired wait does.
  bool push(ReceivedFrame frame);

  struct Next {
    std::optional<ReceivedFrame> frame;  ///< the next frame to record and decode
    bool request_keyframe = false;       ///< a wait expired: ask the host for a keyframe
  };
  /// The next frame in order, if any. Frames dropped while waiting for a keyframe never come
  /// out. With none, the caller goes back to receiving.
  Next pop(Clock::time_point now, std::chrono::nanoseconds threshold);

  void decode_failed() { waiting_for_keyframe_ = true; }
  void decoded() { waiting_for_keyframe_ = false; }

  std::uint64_t expected() const { return expected_; }
  bool waiting_for_keyframe() const { return waiting_for_keyframe_; }
  std::size_t pending() const { return pending_.size(); }
  std::size_t pending_bytes() const { return pending_bytes_; }

private:
  void skip_to_oldest();
  void erase(std::map<std::uint64_t, ReceivedFrame>::iterator it);

  Caps caps_;
  std::uint64_t expected_ = 1;
  std::map<std::uint64_t, ReceivedFrame> pending_;
  std::size_t pending_bytes_ = 0;
  bool waiting_for_keyframe_ = false;
  std::optional<Clock::time_point> gap_since_;
};

/// Keeps the top-left `width` x `height` of a picture larger than that (a new picture); 0 keeps
/// the picture.
void crop_picture(std::shared_ptr<const common::Picture>& picture, std::uint32_t width, std::uint32_t height);

/// What the decode thread shares with the session.
struct DecodeShared {
  std::shared_ptr<std::atomic<bool>> stop;
  /// The latest round-trip estimate in whole milliseconds.
  std::shared_ptr<std::atomic<std::uint64_t>> rtt_ms;
  std::shared_ptr<RecordingTap> recording_tap;
  /// Queues a keyframe request only when there is room at once; never waits.
  std::function<void()> request_keyframe;
};

/// The body of the decode thread. Returns when `stop` is set, the packet channel has ended or the
/// frame channel's receiver is gone.
void viewer_receive_loop(async::Receiver<ReceivedFrame> packets, std::unique_ptr<codec::VideoDecoder> decoder,
                         async::Sender<ViewerFrame> frames, DecodeShared shared);

}  // namespace tw::session
