// The host's encoder: libavcodec driving libx264, tuned so that every picture put in comes out as
// its access unit within the same call.
#include "tw/codec/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "av_common.hpp"
#include "tw/codec/codec_error.hpp"
#include "tw/codec/color.hpp"
#include "tw/codec/nal.hpp"

namespace tw::codec {
namespace {

using detail::av_failure;
using detail::CodecContextPtr;
using detail::FramePtr;
using detail::PacketPtr;

// The rate-control buffer in seconds of the target rate: long enough for a requested keyframe to
// keep its quality, short enough that one frame never queues for long on a link of that rate.
constexpr int kVbvDivisor = 2;

// The finest quantiser the encoder uses. The bit rate is a ceiling, not a budget: below this
// quantiser a picture gains too little to be worth the bits, and without a floor the rate control
// spends the whole target re-coding an unchanged screen at ever higher quality.
constexpr int kQuantiserFloor = 20;

constexpr unsigned kMaxThreads = 4;
// The pixels a second one slice thread encodes with room to spare: 1080p at 30 frames a second.
constexpr double kPixelsPerThread = 1920.0 * 1080.0 * 30.0;

struct EncoderConfig {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t bitrate = 0;
};

void apply_rate(AVCodecContext* ctx, std::uint32_t bitrate) {
  // A bit-rate target with the same ceiling: constant rate for moving content; with the
  // quantiser floor a still screen costs next to nothing (no filler).
  ctx->bit_rate = bitrate;
  ctx->rc_max_rate = bitrate;
  ctx->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(bitrate / kVbvDivisor, INT32_MAX));
}

}  // namespace

// Each thread codes one slice, and every slice costs compression and a thread's wake-up, so a
// picture gets as many as its pixel rate needs: one at 1080p30, two at 1080p60, four at 4K30.
// Past four, pictures get no faster on a busy machine.
unsigned slice_threads(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  const double rate = double(width) * double(height) * double(std::max<std::uint32_t>(fps, 1));
  const auto wanted = static_cast<unsigned>(std::ceil(rate / kPixelsPerThread - 1e-9));
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  return std::clamp(wanted, 1u, std::min(cores, kMaxThreads));
}

namespace {

const AVCodec* find_encoder() {
  auto takes_nv12 = [](const AVCodec* c) {
    if (c == nullptr || c->pix_fmts == nullptr) return false;
    for (const AVPixelFormat* f = c->pix_fmts; *f != AV_PIX_FMT_NONE; ++f)
      if (*f == AV_PIX_FMT_NV12) return true;
    return false;
  };
  if (const AVCodec* c = avcodec_find_encoder_by_name("libx264"); takes_nv12(c)) return c;
  void* it = nullptr;
  while (const AVCodec* c = av_codec_iterate(&it))
    if (av_codec_is_encoder(c) && c->id == AV_CODEC_ID_H264 && takes_nv12(c) &&
        !(c->capabilities & AV_CODEC_CAP_HARDWARE))
      return c;
  return nullptr;
}

class H264Encoder {
public:
  static std::expected<H264Encoder, CodecError> open(const EncoderConfig& config);

  std::expected<std::vector<EncodedFrame>, CodecError> encode_frame(const FrameView& frame, bool force_keyframe);
  void set_bitrate(std::uint32_t bitrate) {
    config_.bitrate = bitrate;
    // The library reconfigures its rate control before the next picture.
    apply_rate(ctx_.get(), bitrate);
  }

private:
  H264Encoder(EncoderConfig config, CodecContextPtr ctx, PacketPtr packet)
      : config_(config), ctx_(std::move(ctx)), packet_(std::move(packet)) {}

  std::expected<std::vector<EncodedFrame>, CodecError> drain();

  EncoderConfig config_;
  CodecContextPtr ctx_;
  PacketPtr packet_;
  std::vector<std::uint8_t> nv12_;
};

std::expected<H264Encoder, CodecError> H264Encoder::open(const EncoderConfig& config) {
  if (config.width == 0 || config.height == 0 || config.width % 2 || config.height % 2)
    return std::unexpected(CodecError::invalid_input("width and height must be even and non-zero"));
  detail::av_startup();
  const AVCodec* codec = find_encoder();
  if (codec == nullptr) return std::unexpected(CodecError::media_foundation(std::string(detail::kNoCodec)));

  CodecContextPtr ctx(avcodec_alloc_context3(codec));
  PacketPtr packet(av_packet_alloc());
  if (!ctx || !packet) return std::unexpected(av_failure("avcodec_alloc_context3", AVERROR(ENOMEM)));

  const int fps = static_cast<int>(std::max<std::uint32_t>(config.fps, 1));
  ctx->width = static_cast<int>(config.width);
  ctx->height = static_cast<int>(config.height);
  ctx->pix_fmt = AV_PIX_FMT_NV12;
  ctx->time_base = {1, 1'000'000};  // time stamps are microseconds
  ctx->framerate = {fps, 1};
  ctx->sample_aspect_ratio = {1, 1};
  ctx->field_order = AV_FIELD_PROGRESSIVE;
  ctx->gop_size = fps * 60;  // a keyframe a minute; the viewer asks for more when it needs them
  ctx->max_b_frames = 0;
  ctx->refs = 1;
  // Slice threads only: frame threads would hold pictures back.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = static_cast<int>(slice_threads(config.width, config.height, config.fps));
  ctx->qmin = kQuantiserFloor;
  apply_rate(ctx.get(), config.bitrate);

  const bool debug = detail::media_debug_enabled();
  auto set = [&](const char* name, const char* key, const char* value) {
    const int r = av_opt_set(ctx->priv_data, key, value, 0);
    if (debug) detail::media_debug_line(name, r);
  };
  // Fastest speed, no lookahead, no reordering, slice-parallel encoding.
  set("QualityVsSpeed", "preset", "ultrafast");
  set("LowLatencyMode", "tune", "zerolatency");
  set("Profile", "profile", "main");
  // A requested keyframe is an IDR with its parameter sets.
  set("ForceKeyFrame", "forced-idr", "1");

  if (const int r = avcodec_open2(ctx.get(), codec, nullptr); r < 0)
    return std::unexpected(av_failure("avcodec_open2", r));
  return H264Encoder(config, std::move(ctx), std::move(packet));
}

std::expected<std::vector<EncodedFrame>, CodecError> H264Encoder::encode_frame(const FrameView& view,
                                                                               bool force_keyframe) {
  const std::size_t w = config_.width, h = config_.height;
  const std::size_t stride = view.stride;
  const bool nv12 = view.format == common::PixelFormat::nv12;
  const std::size_t rows = view.rows != 0 ? view.rows : h;
  if (nv12 ? (stride < w || rows < h || view.pixels.size() < stride * rows + stride * (h / 2 - 1) + w)
           : (stride < w * 4 || view.pixels.size() < stride * (h - 1) + w * 4))
    return std::unexpected(CodecError::invalid_input("frame buffer too small"));

  // The library gets the picture by reference. NV12 with an owner is lent as it is, its owner
  // kept until the library lets it go; anything else is converted or copied into `nv12_`, whose
  // heap vector the library frees if it still holds the picture when this call ends (normally
  // the storage comes back to `nv12_` for the next picture).
  const bool borrowed = nv12 && view.owner != nullptr;
  std::vector<std::uint8_t>* lent = nullptr;
  AVBufferRef* buf = nullptr;
  const std::uint8_t* luma = nullptr;
  const std::uint8_t* chroma = nullptr;
  std::size_t pitch = w;
  if (borrowed) {
    auto* owner = new std::shared_ptr<const void>(view.owner);
    buf = av_buffer_create(
        const_cast<std::uint8_t*>(view.pixels.data()), view.pixels.size(),
        [](void* opaque, std::uint8_t*) { delete static_cast<std::shared_ptr<const void>*>(opaque); }, owner,
        AV_BUFFER_FLAG_READONLY);
    if (buf == nullptr) {
      delete owner;
      return std::unexpected(av_failure("av_buffer_create", AVERROR(ENOMEM)));
    }
    luma = view.pixels.data();
    chroma = luma + stride * rows;
    pitch = stride;
  } else {
    if (nv12) {
      nv12_.resize(w * h * 3 / 2);
      for (std::size_t r = 0; r < h; ++r) std::memcpy(nv12_.data() + r * w, view.pixels.data() + r * stride, w);
      const std::uint8_t* uv = view.pixels.data() + stride * rows;
      for (std::size_t r = 0; r < h / 2; ++r) std::memcpy(nv12_.data() + (h + r) * w, uv + r * stride, w);
    } else {
      bgra_to_nv12(view.pixels, stride, w, h, nv12_);
    }
    lent = new std::vector<std::uint8_t>(std::move(nv12_));
    buf = av_buffer_create(
        lent->data(), lent->size(),
        [](void* opaque, std::uint8_t*) { delete static_cast<std::vector<std::uint8_t>*>(opaque); }, lent, 0);
    if (buf == nullptr) {
      nv12_ = std::move(*lent);
      delete lent;
      return std::unexpected(av_failure("av_buffer_create", AVERROR(ENOMEM)));
    }
    luma = lent->data();
    chroma = luma + w * h;
  }
  FramePtr frame(av_frame_alloc());
  if (!frame) {
    if (lent != nullptr) nv12_ = std::move(*lent);
    av_buffer_unref(&buf);
    return std::unexpected(av_failure("av_frame_alloc", AVERROR(ENOMEM)));
  }
  frame->buf[0] = buf;
  frame->format = AV_PIX_FMT_NV12;
  frame->width = static_cast<int>(w);
  frame->height = static_cast<int>(h);
  frame->data[0] = const_cast<std::uint8_t*>(luma);
  frame->data[1] = const_cast<std::uint8_t*>(chroma);
  frame->linesize[0] = frame->linesize[1] = static_cast<int>(pitch);
  frame->pts = static_cast<std::int64_t>(view.pts_us);
  frame->pict_type = force_keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  std::expected<std::vector<EncodedFrame>, CodecError> result;
  int r = avcodec_send_frame(ctx_.get(), frame.get());
  if (r == 0) {
    result = drain();
  } else if (r == AVERROR(EAGAIN)) {
    // Output still waiting: take it, then hand the picture over again.
    result = drain();
    if (result) {
      r = avcodec_send_frame(ctx_.get(), frame.get());
      if (r < 0) {
        result = std::unexpected(av_failure("avcodec_send_frame", r));
      } else if (auto more = drain(); !more) {
        result = std::unexpected(more.error());
      } else {
        for (auto& f : *more) result->push_back(std::move(f));
      }
    }
  } else {
    result = std::unexpected(av_failure("avcodec_send_frame", r));
  }

  if (lent != nullptr && av_buffer_get_ref_count(frame->buf[0]) == 1) nv12_ = std::move(*lent);
  return result;
}

std::expected<std::vector<EncodedFrame>, CodecError> H264Encoder::drain() {
  std::vector<EncodedFrame> frames;
  for (;;) {
    const int r = avcodec_receive_packet(ctx_.get(), packet_.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
    if (r < 0) return std::unexpected(av_failure("avcodec_receive_packet", r));
    if (packet_->size > 0) {
      EncodedFrame f;
      f.data.assign(packet_->data, packet_->data + packet_->size);
      f.pts_us = packet_->pts == AV_NOPTS_VALUE ? 0 : packet_->pts;
      f.keyframe = has_nal(f.data, kNalIdrSlice);
      frames.push_back(std::move(f));
    }
    av_packet_unref(packet_.get());
  }
  return frames;
}

class SessionEncoder final : public VideoEncoder {
public:
  Result<void> configure(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate) override {
    auto opened = H264Encoder::open({width, height, fps, bitrate});
    if (!opened) return fail(opened.error().to_error());
    encoder_.emplace(std::move(*opened));
    return {};
  }

  Result<std::vector<EncodedFrame>> encode(const FrameView& frame, bool force_keyframe) override {
    if (!encoder_) return fail("not configured");
    auto frames = encoder_->encode_frame(frame, force_keyframe);
    if (!frames) return fail(frames.error().to_error());
    return std::move(*frames);
  }

  void set_bitrate(std::uint32_t bitrate) override {
    if (encoder_) encoder_->set_bitrate(bitrate);
  }

private:
  std::optional<H264Encoder> encoder_;
};

}  // namespace

std::unique_ptr<VideoEncoder> new_h264_encoder() { return std::make_unique<SessionEncoder>(); }

}  // namespace tw::codec
