/*
 * Tests the H.264 encoder and decoder together, the encoder alone, and both against streams made
 * directly with libavcodec. Most tests feed synthetic moving pictures through new_h264_encoder
 * and, where decoding matters, open_h264_decoder, then check picture counts, timestamps,
 * keyframes, exact error texts and image quality. Pipeline bundles one encoder and one decoder for
 * the round-trip tests. Coding is stateful, so pictures must be sent in order and the results at
 * one step depend on the earlier ones.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "test_pictures.hpp"
#include "tw/codec/color.hpp"
#include "tw/codec/decoder.hpp"
#include "tw/codec/encoder.hpp"
#include "tw/codec/nal.hpp"
#include "tw/codec/sps.hpp"

namespace tw::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::moving_picture;
using testing::psnr_bgra;

// One picture at 30 fps in microseconds, rounded down.
constexpr std::uint64_t kFrameUs = 33'333;

// Types in stream order, duplicates included, so a unit with several slices lists the slice type
// several times.
std::vector<std::uint8_t> nal_types(const Bytes& au) {
  std::vector<std::uint8_t> types;
  for (const Nal& n : split_annexb(au)) types.push_back(n.nal_type);
  return types;
}

bool contains(const std::vector<std::uint8_t>& v, std::uint8_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// What the picture looks like after the colour conversion alone: the codec's loss is measured
// against this, not against the BGRA source.
Bytes through_nv12(const Bytes& bgra, std::size_t w, std::size_t h) {
  Bytes nv12, back;
  bgra_to_nv12(bgra, w * 4, w, h, nv12);
  nv12_to_bgra(nv12, w, w, h, back);
  return back;
}

// The encoder starts configured at 30 fps; tests may configure it again for another size while the
// decoder carries on.
struct Pipeline {
  std::unique_ptr<VideoEncoder> encoder = new_h264_encoder();
  std::unique_ptr<VideoDecoder> decoder;

  explicit Pipeline(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate = 2'000'000) {
    auto opened = open_h264_decoder();
    // ADD_FAILURE records the problem without returning, as the fatal ASSERT macros cannot be used
    // in a constructor.
    if (!opened) ADD_FAILURE() << opened.error().text();
    decoder = std::move(*opened);
    auto configured = encoder->configure(w, h, 30, bitrate);
    if (!configured) ADD_FAILURE() << configured.error().text();
  }

  // Encodes one picture, expecting exactly one access unit.
  EncodedFrame encode_one(const Bytes& pic, std::size_t w, std::uint64_t pts, bool key = false) {
    // BGRA has four bytes per pixel, and these pictures have no row padding, so the stride is w *
    // 4.
    auto frames = encoder->encode({pic, w * 4, pts}, key);
    if (!frames) {
      ADD_FAILURE() << frames.error().text();
      return {};
    }
    EXPECT_EQ(frames->size(), 1u) << "pts " << pts;
    // An empty frame stands in when nothing came out, so the calling test goes on and reports its
    // own mismatches.
    return frames->empty() ? EncodedFrame{} : std::move(frames->front());
  }
};

TEST(Codec, EveryPictureComesOutOfBothEndsAtOnce) {
  const std::size_t w = 320, h = 240;
  Pipeline p(w, h);
  for (int t = 0; t < 30; ++t) {
    const Bytes pic = moving_picture(w, h, t);
    // Timestamps start at one second, so a codec that numbered pictures from zero would be
    // noticed.
    const std::uint64_t pts = 1'000'000 + t * kFrameUs;
    const EncodedFrame unit = p.encode_one(pic, w, pts);
    EXPECT_EQ(unit.pts_us, static_cast<std::int64_t>(pts));
    // No later keyframe is requested, so one appearing by itself would fail here.
    EXPECT_EQ(unit.keyframe, t == 0) << t;

    auto decoded = p.decoder->decode(unit.data, pts);
    // Fatal, because the lines below dereference the result and take its first picture.
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_EQ(decoded->size(), 1u) << "picture held back at " << t;
    const DecodedFrame& d = decoded->front();
    EXPECT_EQ(d.pts_us, static_cast<std::int64_t>(pts));
    ASSERT_TRUE(d.picture);
    ASSERT_EQ(d.picture->width, w);
    ASSERT_EQ(d.picture->height, h);
    // The output has no row padding: 320 * 240 * 4 = 307,200 bytes.
    ASSERT_EQ(d.picture->data.size(), w * h * 4);
    // Coding is lossy, so similarity is measured, with 32 dB as the floor for every picture and
    // not for the average.
    EXPECT_GT(psnr_bgra(through_nv12(pic, w, h), d.picture->data), 32.0) << t;
  }
}

// Decoding reuses pictures' storage, but never writes into a picture somebody still holds.
TEST(Codec, ADecodedPictureStaysAsDecodedWhileHeld) {
  const std::size_t w = 160, h = 96;
  Pipeline p(w, h);
  // A lambda that returns a value cannot use ASSERT, so a failed decode is recorded and comes back
  // as a null picture, which the callers check.
  auto decode = [&](int t) {
    const EncodedFrame unit = p.encode_one(moving_picture(w, h, t), w, t * kFrameUs);
    auto decoded = p.decoder->decode(unit.data, t * kFrameUs);
    EXPECT_TRUE(decoded && decoded->size() == 1u);
    return decoded && !decoded->empty() ? decoded->front().picture : nullptr;
  };
  const auto held = decode(0);
  ASSERT_TRUE(held);
  // A separate copy of the bytes: comparing the held picture with itself would prove nothing.
  const Bytes first = held->data;
  // Each new picture is released at the end of its round, which frees its storage for reuse, while
  // the first one stays held throughout.
  for (int t = 1; t < 12; ++t) {
    auto picture = decode(t);
    ASSERT_TRUE(picture);
    // Shows that the decoder really produced new content; otherwise the final comparison could
    // pass with nothing having been written.
    EXPECT_NE(picture->data, first) << "picture " << t << " moved on";
  }
  EXPECT_EQ(held->data, first) << "a held picture stays as it was decoded";
}

TEST(Codec, RequestedKeyframeIsAnIdrWithParameterSets) {
  const std::size_t w = 320, h = 240;
  Pipeline p(w, h);
  for (int t = 0; t < 12; ++t) {
    // Picture 7 is well inside the stream, where a predicted picture would otherwise be expected.
    const bool request = t == 7;
    const EncodedFrame unit = p.encode_one(moving_picture(w, h, t), w, t * kFrameUs, request);
    const auto types = nal_types(unit.data);
    EXPECT_EQ(unit.keyframe, t == 0 || request) << t;
    // Comparing with the flag checks both directions: each keyframe has an IDR slice, and no other
    // picture does.
    EXPECT_EQ(contains(types, kNalIdrSlice), unit.keyframe) << t;
    // The parameter sets must travel in the keyframe's own unit, since a receiver that joins there
    // has seen nothing earlier.
    EXPECT_EQ(contains(types, kNalSps) && contains(types, kNalPps), unit.keyframe) << t;
    if (request) {
      // A fresh decoder starts from the requested keyframe alone.
      auto fresh = open_h264_decoder();
      ASSERT_TRUE(fresh);
      auto decoded = (*fresh)->decode(unit.data, 0);
      ASSERT_TRUE(decoded) << decoded.error().text();
      EXPECT_EQ(decoded->size(), 1u);
    }
  }
}

TEST(Codec, DamagedUnitFailsAndTheNextKeyframeRecovers) {
  const std::size_t w = 320, h = 240;
  Pipeline p(w, h);
  for (int t = 0; t < 16; ++t) {
    const Bytes pic = moving_picture(w, h, t);
    // Picture 10 is requested as a keyframe to give the decoder a point that does not depend on
    // the damaged picture.
    EncodedFrame unit = p.encode_one(pic, w, t * kFrameUs, t == 10);
    if (t == 5) {
      // The first third stays intact, so the unit still begins as a valid one and the damage lies
      // in its later data.
      for (std::size_t i = unit.data.size() / 3; i < unit.data.size(); ++i) unit.data[i] ^= 0x5A;
      auto decoded = p.decoder->decode(unit.data, t * kFrameUs);
      ASSERT_FALSE(decoded);
      EXPECT_TRUE(decoded.error().text().starts_with("media foundation: ")) << decoded.error().text();
      // The damaged picture is never sent in its intact form, so the pictures that follow lack
      // their reference.
      continue;
    }
    auto decoded = p.decoder->decode(unit.data, t * kFrameUs);
    // Pictures 6 to 9 are still decoded, but their outcome is left open because they build on the
    // lost picture. From 10 on, the full quality is required again.
    if (t < 5 || t >= 10) {
      ASSERT_TRUE(decoded) << t << ": " << decoded.error().text();
      ASSERT_EQ(decoded->size(), 1u);
      EXPECT_GT(psnr_bgra(through_nv12(pic, w, h), decoded->front().picture->data), 32.0) << t;
    }
  }
}

TEST(Codec, DecoderFollowsANewSize) {
  Pipeline p(320, 240);
  // The first entry repeats the size the pipeline already has, so configuring again without a
  // change of size is covered too.
  const std::pair<std::size_t, std::size_t> sizes[] = {{320, 240}, {160, 96}, {640, 360}};
  int t = 0;
  for (auto [w, h] : sizes) {
    ASSERT_TRUE(p.encoder->configure(w, h, 30, 1'000'000));
    // t runs on across the sizes, so timestamps keep rising although the encoder is configured
    // anew.
    for (int i = 0; i < 3; ++i, ++t) {
      const EncodedFrame unit = p.encode_one(moving_picture(w, h, t), w, t * kFrameUs);
      // Every fresh configuration starts with a keyframe.
      EXPECT_EQ(unit.keyframe, i == 0);
      auto decoded = p.decoder->decode(unit.data, t * kFrameUs);
      ASSERT_TRUE(decoded) << decoded.error().text();
      ASSERT_EQ(decoded->size(), 1u);
      // The decoder is never told about the change; it has to learn the size from the stream.
      EXPECT_EQ(decoded->front().picture->width, w);
      EXPECT_EQ(decoded->front().picture->height, h);
    }
  }
}

TEST(VideoEncoder, RefusesOddOrZeroSizesAndKeepsTheCurrentEncoder) {
  auto encoder = new_h264_encoder();
  const Bytes pic = moving_picture(64, 48, 0);
  auto before = encoder->encode({pic, 64 * 4, 0}, false);
  // Encoding before the first configure is an ordinary error result, not a crash.
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().text(), "not configured");

  ASSERT_TRUE(encoder->configure(64, 48, 30, 500'000));
  // Zero and odd values, each tried in one dimension while the other stays valid, so both
  // dimensions are checked separately.
  const std::pair<std::uint32_t, std::uint32_t> bad[] = {{0, 48}, {64, 0}, {63, 48}, {64, 47}};
  for (auto [w, h] : bad) {
    auto r = encoder->configure(w, h, 30, 500'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid input: width and height must be even and non-zero");
  }
  // Encoding still works at 64x48, which shows that the refused calls did not tear down the
  // working configuration.
  auto after = encoder->encode({pic, 64 * 4, 0}, false);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->size(), 1u);
}

TEST(VideoEncoder, FrameBufferLength) {
  const std::size_t w = 64, h = 48, stride = w * 4 + 32;
  auto encoder = new_h264_encoder();
  ASSERT_TRUE(encoder->configure(w, h, 30, 500'000));
  // The last row needs no padding after it.
  const Bytes pic = moving_picture(w, h, 0, stride);
  // The stride is 64 * 4 + 32 = 288, so 47 full rows and a last row of 256 bytes make 13,792
  // bytes.
  const std::size_t exact = stride * (h - 1) + w * 4;
  // One byte less must be refused before the last row is read past its end.
  auto short_by_one = encoder->encode({std::span(pic).first(exact - 1), stride, 0}, false);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().text(), "invalid input: frame buffer too small");
  auto ok = encoder->encode({std::span(pic).first(exact), stride, 0}, false);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 1u);
  // A larger picture is encoded by its top-left corner.
  const Bytes larger = moving_picture(w + 16, h + 8, 1);
  // The stride describes the 80-pixel-wide source, 320 bytes, while the encoder stays at 64x48.
  auto corner = encoder->encode({larger, (w + 16) * 4, kFrameUs}, false);
  ASSERT_TRUE(corner) << corner.error().text();
  EXPECT_EQ(corner->size(), 1u);
}

// NV12 goes in as the same picture its BGRA source gives: lent with its owner, copied without
// one, and from inside a larger picture with padded rows. The library keeps at most the latest
// lent picture and lets it go with the encoder.
TEST(VideoEncoder, Nv12InputEncodesLikeItsBgraSource) {
  const std::size_t w = 320, h = 240;
  auto from_bgra = new_h264_encoder();
  auto from_nv12 = new_h264_encoder();
  ASSERT_TRUE(from_bgra->configure(w, h, 30, 1'000'000));
  ASSERT_TRUE(from_nv12->configure(w, h, 30, 1'000'000));
  // Keeps a second reference to each lent buffer, so its use count later shows whether the encoder
  // still holds it.
  std::vector<std::shared_ptr<Bytes>> lent;
  for (int t = 0; t < 12; ++t) {
    const Bytes pic = moving_picture(w, h, t);
    // Both encoders get the same keyframe request at picture 5, as their streams could not match
    // otherwise.
    auto want = from_bgra->encode({pic, w * 4, t * kFrameUs}, t == 5);
    ASSERT_TRUE(want) << want.error().text();

    auto nv12 = std::make_shared<Bytes>();
    bgra_to_nv12(pic, w * 4, w, h, *nv12);
    FrameView view{*nv12, w, t * kFrameUs, common::PixelFormat::nv12};
    Bytes padded;
    // The three ways of passing a picture alternate within one stream, so a switch from one to the
    // next is covered as well.
    switch (t % 3) {
      case 0:
        view.owner = nv12;
        lent.push_back(nv12);
        break;
      case 1: break;
      case 2: {
        // Rows of w + 16 bytes in a picture of h + 4 rows.
        const std::size_t stride = w + 16, rows = h + 4;
        // With a stride of 336 and 244 rows, luma and chroma take 336 * (244 + 122) = 122,976
        // bytes. The 0xAA filler would alter the encoded output if padding were read as picture.
        padded.assign(stride * (rows + rows / 2), 0xAA);
        for (std::size_t r = 0; r < h; ++r) std::copy_n(&(*nv12)[r * w], w, &padded[r * stride]);
        // Chroma starts after all 244 rows of the larger picture, not after the 240 visible ones.
        // Its rows are w bytes long because U and V alternate.
        for (std::size_t r = 0; r < h / 2; ++r) std::copy_n(&(*nv12)[(h + r) * w], w, &padded[(rows + r) * stride]);
        // The row count is passed along because the chroma position cannot be derived from the
        // encoder's own height here.
        view = {padded, stride, t * kFrameUs, common::PixelFormat::nv12, rows};
        break;
      }
    }
    auto got = from_nv12->encode(view, t == 5);
    ASSERT_TRUE(got) << got.error().text();
    // Exact equality, without a quality tolerance: both inputs hold the same samples, so the
    // encoded results must agree too.
    EXPECT_EQ(*got, *want) << "picture " << t;
    // The latest entry is left out because the encoder may still be using it. A count of 1 means
    // that only the list holds the buffer.
    for (std::size_t i = 0; i + 1 < lent.size(); ++i)
      EXPECT_EQ(lent[i].use_count(), 1) << "the library still holds lent picture " << i << " at " << t;
  }
  // A full picture needs 320 * 240 * 3 / 2 = 115,200 bytes; this one is a single byte short.
  const Bytes nv12(w * h * 3 / 2 - 1);
  auto short_by_one = from_nv12->encode({nv12, w, 0, common::PixelFormat::nv12}, false);
  ASSERT_FALSE(short_by_one);
  EXPECT_EQ(short_by_one.error().text(), "invalid input: frame buffer too small");
  from_nv12.reset();
  EXPECT_EQ(lent.back().use_count(), 1) << "the encoder's end lets the last lent picture go";
}

// The bit rate is a ceiling: once an unchanged screen looks as good as the quality floor makes
// it, its pictures cost next to nothing instead of the whole rate.
TEST(VideoEncoder, AStillScreenCostsNextToNothing) {
  const std::size_t w = 640, h = 480;
  constexpr std::uint32_t kRate = 4'000'000;
  auto encoder = new_h264_encoder();
  ASSERT_TRUE(encoder->configure(w, h, 30, kRate));
  // Made once, so all 60 pictures are identical and any lasting cost comes from the encoder and
  // not from motion.
  const Bytes pic = moving_picture(w, h, 3);
  std::size_t settled = 0;
  for (int t = 0; t < 60; ++t) {
    auto frames = encoder->encode({pic, w * 4, t * kFrameUs}, t == 0);
    ASSERT_TRUE(frames) << frames.error().text();
    // The first 30 pictures are not counted: they include the keyframe and the refinement up to
    // the final quality.
    if (t >= 30)
      for (const auto& f : *frames) settled += f.data.size();
  }
  // The second second of the still screen, against 1 % of what the rate allows in a second.
  EXPECT_LT(settled * 8, kRate / 100) << settled << " bytes";
}

TEST(VideoEncoder, SliceThreadsFollowThePixelRate) {
  // hardware_concurrency may return 0 when the number is unknown.
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  // The expected counts follow width * height * fps: 1920x1080 at 30 is about 62 million pixels a
  // second and gets one thread, at 60 about 124 million and two. Both 3840x2160 rows expect four,
  // and a frame rate of 0 still gets one.
  const struct {
    std::uint32_t w, h, fps;
    unsigned threads;
  } cases[] = {{640, 480, 60, 1},   {1920, 1080, 30, 1}, {1920, 1080, 60, 2}, {2560, 1440, 30, 2},
               {3840, 2160, 30, 4}, {3840, 2160, 60, 4}, {1920, 1080, 0, 1}};
  // Capped by the machine's cores, so the expectations also hold on small machines.
  for (const auto& c : cases)
    EXPECT_EQ(slice_threads(c.w, c.h, c.fps), std::min(c.threads, cores)) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(VideoEncoder, BitrateChangeTakesEffectInPlace) {
  const std::size_t w = 320, h = 240;
  auto encoder = new_h264_encoder();
  ASSERT_TRUE(encoder->configure(w, h, 30, 150'000));
  encoder->set_bitrate(150'000);
  // Mean bytes per picture over a range of t. The ranges must follow on from each other, because
  // the encoder's state carries over between calls.
  auto average = [&](int from, int count) {
    std::size_t bytes = 0;
    for (int t = from; t < from + count; ++t) {
      const Bytes pic = moving_picture(w, h, t);
      auto frames = encoder->encode({pic, w * 4, t * kFrameUs}, false);
      EXPECT_TRUE(frames);
      for (const auto& f : *frames) {
        EXPECT_FALSE(f.keyframe) << "a rate change must not restart the stream";
        bytes += f.data.size();
      }
    }
    return bytes / count;
  };
  // The opening keyframe is encoded outside the averages: it is large, and the lambda rejects
  // keyframes.
  ASSERT_TRUE(encoder->encode({moving_picture(w, h, 0), w * 4, 0}, false));
  const std::size_t low = average(1, 30);
  encoder->set_bitrate(3'000'000);
  const std::size_t high = average(31, 30);
  // The rate grows twentyfold, from about 625 to 12,500 bytes per picture at 30 fps. Only more
  // than fourfold is required, since the content may not need the full rate.
  EXPECT_GT(high, 4 * low) << low << " -> " << high;
}

TEST(VideoEncoder, DiagnosticsSwitchPrintsEachSetting) {
  // Set before the encoder and decoder are created, so the settings made while opening either of
  // them are covered.
  ASSERT_EQ(setenv("TW_MF_DEBUG", "", 1), 0);
  ::testing::internal::CaptureStderr();
  auto encoder = new_h264_encoder();
  ASSERT_TRUE(encoder->configure(64, 48, 30, 500'000));
  auto decoder = open_h264_decoder();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Removed before the checks that follow, so a failure there does not leave the variable set for
  // later tests.
  unsetenv("TW_MF_DEBUG");
  ASSERT_TRUE(decoder);
  EXPECT_NE(err.find("[mf] LowLatencyMode: Ok(\"ok\")\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[mf] decoder LowLatencyMode: Ok(\"ok\")\n"), std::string::npos) << err;

  ::testing::internal::CaptureStderr();
  // The same encoder object prints nothing once the variable is gone, so the switch must not be
  // remembered from its creation.
  ASSERT_TRUE(encoder->configure(64, 48, 30, 500'000));
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[mf]"), std::string::npos);
}

// A foreign 4:4:4 stream decodes to planes this product never converts: an error, not a picture.
TEST(Codec, RefusesPicturesItCannotConvert) {
  const int w = 64, h = 48;
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(x264, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(x264);
  enc->width = w;
  enc->height = h;
  // Colour planes at full resolution, which NV12 cannot hold without conversion.
  enc->pix_fmt = AV_PIX_FMT_YUV444P;
  enc->time_base = {1, 30};
  // Without this setting libx264 may keep the picture back for lookahead, and the single receive
  // call below would find no packet. It must be set before the encoder is opened.
  av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
  ASSERT_EQ(avcodec_open2(enc, x264, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV444P;
  frame->width = w;
  frame->height = h;
  ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
  // In 4:4:4 all three planes have the full size, so one loop fits them all. Rows are addressed
  // through linesize, which may be larger than w.
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        frame->data[p][y * frame->linesize[p] + x] = static_cast<std::uint8_t>(x * 3 + p * 40);
  frame->pts = 0;
  ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
  AVPacket* packet = av_packet_alloc();
  ASSERT_EQ(avcodec_receive_packet(enc, packet), 0);
  // A copy, so the unit does not depend on the packet's lifetime.
  const Bytes unit(packet->data, packet->data + packet->size);

  auto decoder = open_h264_decoder();
  ASSERT_TRUE(decoder);
  auto decoded = (*decoder)->decode(unit, 0);
  // The stream itself is valid; only its pixel format is refused, and this must not surface as an
  // empty success.
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text(), "media foundation: decoder offers no NV12 output");
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&enc);
}

// A stream from an encoder configured unlike ours (High profile, CABAC, 8x8 transforms, a full VUI
// with timing and colour, cropping of 1088 coded rows to 1080): rewriting its parameter sets
// changes them but not one decoded pixel.
TEST(Codec, RewrittenParameterSetsDecodeIdentically) {
  const int w = 1920, h = 1080, count = 4;
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  ASSERT_NE(x264, nullptr);
  AVCodecContext* enc = avcodec_alloc_context3(x264);
  enc->width = w;
  enc->height = h;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = {1, 60};
  enc->framerate = {60, 1};
  // Without B-frames the packets come out in display order, so unit i can be compared with picture
  // i in both decoders.
  enc->max_b_frames = 0;
  enc->bit_rate = 4'000'000;
  enc->color_primaries = AVCOL_PRI_BT709;
  enc->color_trc = AVCOL_TRC_BT709;
  enc->colorspace = AVCOL_SPC_BT709;
  enc->sample_aspect_ratio = {1, 1};
  av_opt_set(enc->priv_data, "preset", "veryfast", 0);
  av_opt_set(enc->priv_data, "profile", "high", 0);
  ASSERT_EQ(avcodec_open2(enc, x264, nullptr), 0);

  const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
  // The reference: libavcodec's own decoder, fed with the unchanged units.
  AVCodecContext* plain = avcodec_alloc_context3(h264);
  ASSERT_EQ(avcodec_open2(plain, h264, nullptr), 0);
  auto ours = open_h264_decoder();
  ASSERT_TRUE(ours);

  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  std::vector<Bytes> units;
  // One round more than there are pictures; the extra one flushes the encoder.
  for (int t = 0; t <= count; ++t) {
    if (t < count) {
      frame->format = AV_PIX_FMT_YUV420P;
      frame->width = w;
      frame->height = h;
      // A new buffer for each picture, because the unref below gives up this reference while the
      // encoder may still hold the data for lookahead.
      ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(x + y + 5 * t);
      // 4:2:0 colour planes have half the width and half the height.
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
          frame->data[1][y * frame->linesize[1] + x] = static_cast<std::uint8_t>(128 + (x - y) / 8);
          frame->data[2][y * frame->linesize[2] + x] = static_cast<std::uint8_t>(100 + t);
        }
      frame->pts = t;
      ASSERT_EQ(avcodec_send_frame(enc, frame), 0);
      av_frame_unref(frame);
    } else {
      // A null frame starts draining, after which the packets still held back come out.
      ASSERT_EQ(avcodec_send_frame(enc, nullptr), 0);
    }
    // A send can yield no packet or several, so packets are collected until none is ready.
    while (avcodec_receive_packet(enc, packet) == 0) {
      units.emplace_back(packet->data, packet->data + packet->size);
      av_packet_unref(packet);
    }
  }
  // Each picture must have produced exactly one packet, or the comparison by index below would not
  // line up.
  ASSERT_EQ(units.size(), static_cast<std::size_t>(count));
  ASSERT_TRUE(needs_normalizing(units[0]));
  // Guards against an empty test: if nothing were changed, identical decoding would prove nothing.
  EXPECT_NE(normalize_access_unit(units[0]), units[0]);

  for (std::size_t i = 0; i < units.size(); ++i) {
    // av_new_packet adds the zeroed padding after the data that libavcodec's bitstream readers
    // require; a plain vector has none.
    ASSERT_EQ(av_new_packet(packet, static_cast<int>(units[i].size())), 0);
    std::copy(units[i].begin(), units[i].end(), packet->data);
    ASSERT_EQ(avcodec_send_packet(plain, packet), 0);
    av_packet_unref(packet);
    ASSERT_EQ(avcodec_receive_frame(plain, frame), 0) << "the reference decoder held picture " << i;
    Bytes expected;
    // Plane lengths use linesize and not the width, since FFmpeg may pad its rows.
    i420_to_bgra({{frame->data[0], static_cast<std::size_t>(frame->linesize[0]) * h},
                  {frame->data[1], static_cast<std::size_t>(frame->linesize[1]) * h / 2},
                  {frame->data[2], static_cast<std::size_t>(frame->linesize[2]) * h / 2},
                  static_cast<std::size_t>(frame->linesize[0]),
                  static_cast<std::size_t>(frame->linesize[1]),
                  static_cast<std::size_t>(frame->linesize[2])},
                 w, h, expected);
    av_frame_unref(frame);

    auto decoded = (*ours)->decode(units[i], i);
    ASSERT_TRUE(decoded) << decoded.error().text();
    ASSERT_EQ(decoded->size(), 1u);
    // The visible size is expected, not the 1088 coded rows, so the cropping must have survived.
    EXPECT_EQ(decoded->front().picture->width, static_cast<std::size_t>(w));
    EXPECT_EQ(decoded->front().picture->height, static_cast<std::size_t>(h));
    // Every one of the 1920 * 1080 * 4 = 8,294,400 bytes must match. No PSNR tolerance applies,
    // because both decoders work from the same slice data.
    EXPECT_TRUE(decoded->front().picture->data == expected) << "picture " << i;
  }
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&plain);
  avcodec_free_context(&enc);
}

}  // namespace
}  // namespace tw::codec
