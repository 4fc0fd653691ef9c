#pragma once
/// The host's H.264 encoder: one captured picture in, its access unit out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tw/common/picture.hpp"
#include "tw/common/result.hpp"

namespace tw::codec {

/// One encoded access unit.
struct EncodedFrame {
  /// Annex-B bytes exactly as the encoder produced them, start codes included.
  std::vector<std::uint8_t> data;
  /// The time stamp of the picture it came from, in microseconds.
  std::int64_t pts_us = 0;
  /// True when `data` holds an IDR slice (NAL unit type 5); computed from the bytes.
  bool keyframe = false;

  friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

/// The part of a captured picture the encoder reads: BGRA rows `stride` bytes apart, top row
/// first, or NV12 whose luma rows and chroma rows are `stride` bytes apart, the chroma plane
/// right after the picture's `rows` luma rows. The encoder takes the top-left width × height
/// pixels of its configured size.
struct FrameView {
  std::span<const std::uint8_t> pixels;
  std::size_t stride = 0;
  std::uint64_t pts_us = 0;
  common::PixelFormat format = common::PixelFormat::bgra;
  /// NV12: the picture's luma rows (0: the configured height).
  std::size_t rows = 0;
  /// Keeps `pixels` alive and unchanged while the encoder holds them: NV12 of the configured size
  /// and `stride` is then handed to the library without a copy. Without it NV12 is copied.
  std::shared_ptr<const void> owner;
};

/// The session's encoder. Starts unconfigured; used by one thread at a time.
class VideoEncoder {
public:
  virtual ~VideoEncoder() = default;

  /// Opens a fresh encoder for this size, frame rate and bit rate and makes it the current one.
  /// Width and height must be even and non-zero. On failure the current encoder, if any, stays.
  virtual Result<void> configure(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                 std::uint32_t bitrate) = 0;

  /// Encodes one picture; normally exactly one access unit comes back. "not configured" before
  /// the first successful `configure`.
  virtual Result<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe) = 0;

  /// Changes the target bit rate of the current encoder in place; nothing without one.
  virtual void set_bitrate(std::uint32_t bitrate) = 0;
};

/// The slice threads an encoder of this size and frame rate uses (1 to 4, at most the cores).
unsigned slice_threads(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

/// A new, unconfigured H.264 encoder (libavcodec with libx264, tuned for zero latency).
std::unique_ptr<VideoEncoder> new_h264_encoder();

}  // namespace tw::codec
