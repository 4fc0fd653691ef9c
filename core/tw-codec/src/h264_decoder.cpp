// The viewer's decoder: libavcodec's H.264 decoder in low-delay mode, fed access units whose
// parameter sets promise no reordering, so each picture leaves with the unit that carried it.
#include "tw/codec/decoder.hpp"

#include <deque>
#include <memory>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "av_common.hpp"
#include "tw/codec/color.hpp"
#include "tw/codec/sps.hpp"

namespace tw::codec {
namespace {

using detail::av_failure;
using detail::CodecContextPtr;
using detail::FramePtr;
using detail::PacketPtr;

// How often one call hands an access unit over again while the decoder still holds output.
constexpr int kInputRetries = 3;

class H264Decoder final : public VideoDecoder {
public:
  static std::expected<std::unique_ptr<VideoDecoder>, CodecError> open();

  Result<std::vector<DecodedFrame>> decode(std::span<const std::uint8_t> access_unit, std::uint64_t pts_us) override;

private:
  std::expected<void, CodecError> drain();

  CodecContextPtr ctx_;
  PacketPtr packet_;
  FramePtr frame_;
  std::deque<DecodedFrame> pending_;
  // Pictures waiting in the frame channel, the one on screen and one being decoded.
  common::PicturePool pool_{4};
};

std::expected<std::unique_ptr<VideoDecoder>, CodecError> H264Decoder::open() {
  detail::av_startup();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) return std::unexpected(CodecError::media_foundation(std::string(detail::kNoCodec)));
  auto d = std::make_unique<H264Decoder>();
  d->ctx_.reset(avcodec_alloc_context3(codec));
  d->packet_.reset(av_packet_alloc());
  d->frame_.reset(av_frame_alloc());
  if (!d->ctx_ || !d->packet_ || !d->frame_)
    return std::unexpected(av_failure("avcodec_alloc_context3", AVERROR(ENOMEM)));

  // Output each picture as soon as it is decoded; slice threads only, since frame threads delay
  // output by one picture per thread.
  d->ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->ctx_->thread_type = FF_THREAD_SLICE;
  // Report damaged data instead of concealing it, so the viewer asks for a keyframe.
  d->ctx_->err_recognition = AV_EF_EXPLODE;
  if (detail::media_debug_enabled()) detail::media_debug_line("decoder LowLatencyMode", 0);

  if (const int r = avcodec_open2(d->ctx_.get(), codec, nullptr); r < 0)
    return std::unexpected(av_failure("avcodec_open2", r));
  return std::unique_ptr<VideoDecoder>(std::move(d));
}

Result<std::vector<DecodedFrame>> H264Decoder::decode(std::span<const std::uint8_t> access_unit, std::uint64_t pts_us) {
  std::vector<std::uint8_t> normalized;
  std::span<const std::uint8_t> input = access_unit;
  if (needs_normalizing(access_unit)) {
    normalized = normalize_access_unit(access_unit);
    input = normalized;
  }
  if (const int r = av_new_packet(packet_.get(), static_cast<int>(input.size())); r < 0)
    return fail(av_failure("av_new_packet", r).to_error());
  std::copy(input.begin(), input.end(), packet_->data);
  packet_->pts = static_cast<std::int64_t>(pts_us);

  int r = avcodec_send_packet(ctx_.get(), packet_.get());
  for (int retry = 0; r == AVERROR(EAGAIN) && retry < kInputRetries; ++retry) {
    if (auto drained = drain(); !drained) {
      av_packet_unref(packet_.get());
      return fail(drained.error().to_error());
    }
    r = avcodec_send_packet(ctx_.get(), packet_.get());
  }
  av_packet_unref(packet_.get());
  if (r < 0) return fail(av_failure("avcodec_send_packet", r).to_error());
  if (auto drained = drain(); !drained) return fail(drained.error().to_error());

  std::vector<DecodedFrame> out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  return out;
}

std::expected<void, CodecError> H264Decoder::drain() {
  for (;;) {
    const int r = avcodec_receive_frame(ctx_.get(), frame_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r < 0) return std::unexpected(av_failure("avcodec_receive_frame", r));
    const AVFrame& f = *frame_;
    const auto w = static_cast<std::size_t>(f.width);
    const auto h = static_cast<std::size_t>(f.height);
    DecodedFrame out;
    out.pts_us = f.pts == AV_NOPTS_VALUE ? 0 : f.pts;
    const auto plane = [&](int i, std::size_t rows) {
      return std::span<const std::uint8_t>(f.data[i], static_cast<std::size_t>(f.linesize[i]) * rows);
    };
    // The software decoder gives three planes; other layouts (4:4:4, high bit depth) are streams
    // this product never sends.
    const bool converted = f.format == AV_PIX_FMT_YUV420P || f.format == AV_PIX_FMT_YUVJ420P;
    if (converted) {
      const std::size_t ch = (h + 1) / 2;
      auto picture = pool_.take(w, h);
      i420_to_bgra({plane(0, h), plane(1, ch), plane(2, ch), static_cast<std::size_t>(f.linesize[0]),
                    static_cast<std::size_t>(f.linesize[1]), static_cast<std::size_t>(f.linesize[2])},
                   w, h, picture->data);
      out.picture = std::move(picture);
    }
    av_frame_unref(frame_.get());
    if (!converted) return std::unexpected(CodecError::media_foundation("decoder offers no NV12 output"));
    pending_.push_back(std::move(out));
  }
}

}  // namespace

std::expected<std::unique_ptr<VideoDecoder>, CodecError> open_h264_decoder() { return H264Decoder::open(); }

}  // namespace tw::codec
