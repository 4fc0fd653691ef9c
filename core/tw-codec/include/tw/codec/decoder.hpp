#pragma once
/// The viewer's H.264 decoder: one access unit in, its picture out as BGRA.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "tw/codec/codec_error.hpp"
#include "tw/common/picture.hpp"
#include "tw/common/result.hpp"

namespace tw::codec {

/// One decoded picture.
struct DecodedFrame {
  /// BGRA, rows top to bottom, `width` × 4 bytes a row with no padding, alpha 255. Shared and
  /// read-only: its storage goes back to the decoder's pool when the last holder lets it go.
  std::shared_ptr<const common::Picture> picture;
  /// The time stamp given with the access unit that produced it, in microseconds.
  std::int64_t pts_us = 0;
};

/// The viewer session's decoder; used by the decode thread only.
class VideoDecoder {
public:
  virtual ~VideoDecoder() = default;

  /// Decodes one Annex-B access unit and returns every picture that is ready, oldest first
  /// (normally the picture of this unit). After a failure the decoder stays usable; pictures
  /// decoded during a failed call come out with the next successful one.
  virtual Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit, std::uint64_t pts_us) = 0;
};

/// Opens a low-delay H.264 decoder (libavcodec).
std::expected<std::unique_ptr<VideoDecoder>, CodecError> open_h264_decoder();

}  // namespace tw::codec
