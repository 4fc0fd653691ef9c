// Encode and decode of 1080p pictures at the balanced quality's starting settings, the bit
// rate the encoder actually produces over ten seconds of moving content, and what a screen costs
// and looks like through encoder and decoder at 30 frames a second. A smoke run (TW_BENCH_SMOKE
// set, as CI's is) plays a second or two of each sequence instead: it shows each case runs, and
// figures come from a run by hand.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../tests/test_pictures.hpp"
#include "tw/codec/decoder.hpp"
#include "tw/codec/encoder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The balanced preset's start: 0.4 of the way from 400 kbit/s to 12 Mbit/s, at 60 frames a second.
constexpr std::uint32_t kWidth = 1920, kHeight = 1080, kFps = 60, kBitrate = 5'040'000;
constexpr std::uint64_t kFrameUs = 1'000'000 / kFps;

// A scene larger than the picture; each frame is a window into it that scrolls down and across,
// like a document being read, so no picture costs a copy to make.
class Scene {
public:
  static constexpr std::size_t kMargin = 480;
  Scene() : canvas_(tw::codec::testing::moving_picture(kWidth + kMargin, kHeight + kMargin, 0)) {}

  tw::codec::FrameView frame(int t) const {
    const std::size_t x = (static_cast<std::size_t>(t) * 3) % kMargin;
    const std::size_t y = (static_cast<std::size_t>(t) * 5) % kMargin;
    const std::size_t stride = (kWidth + kMargin) * 4;
    const std::size_t offset = y * stride + x * 4;
    return {std::span(canvas_).subspan(offset, stride * (kHeight - 1) + kWidth * 4), stride,
            static_cast<std::uint64_t>(t) * kFrameUs};
  }

private:
  Bytes canvas_;
};

const Scene& scene() {
  static const Scene s;
  return s;
}

bool smoke_run() {
  static const bool smoke = std::getenv("TW_BENCH_SMOKE") != nullptr;
  return smoke;
}

double median_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_Encode1080p(benchmark::State& state) {
  auto encoder = tw::codec::new_h264_encoder();
  if (!encoder->configure(kWidth, kHeight, kFps, kBitrate)) return state.SkipWithError("configure failed");
  int t = 0;
  (void)encoder->encode(scene().frame(t++), false);
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto frames = encoder->encode(scene().frame(t++), false);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!frames || frames->size() != 1) return state.SkipWithError("no access unit");
  }
  state.counters["median_ms"] = median_ms(times);
}

void BM_Decode1080p(benchmark::State& state) {
  auto encoder = tw::codec::new_h264_encoder();
  if (!encoder->configure(kWidth, kHeight, kFps, kBitrate)) return state.SkipWithError("configure failed");
  std::vector<tw::codec::EncodedFrame> units;
  for (int t = 0; t < 120; ++t) {
    auto frames = encoder->encode(scene().frame(t), false);
    if (!frames || frames->size() != 1) return state.SkipWithError("no access unit");
    units.push_back(std::move(frames->front()));
  }
  auto decoder = tw::codec::open_h264_decoder();
  if (!decoder) return state.SkipWithError("no decoder");
  std::size_t i = 0;
  std::vector<double> times;
  for (auto _ : state) {
    // The sequence starts with a keyframe, so it can be decoded round and round.
    const auto& unit = units[i++ % units.size()];
    const auto start = Clock::now();
    auto pictures = (*decoder)->decode(unit.data, static_cast<std::uint64_t>(unit.pts_us));
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!pictures || pictures->size() != 1) return state.SkipWithError("no picture");
  }
  state.counters["median_ms"] = median_ms(times);
}

// Ten seconds of scrolling content at the balanced preset's starting rate: what comes out
// against what was asked for.
void BM_BitrateOverTenSeconds(benchmark::State& state) {
  const auto target = static_cast<std::uint32_t>(state.range(0));
  const int seconds = smoke_run() ? 1 : 10;
  double produced = 0;
  for (auto _ : state) {
    auto encoder = tw::codec::new_h264_encoder();
    if (!encoder->configure(kWidth, kHeight, kFps, target)) return state.SkipWithError("configure failed");
    std::uint64_t bytes = 0;
    for (int t = 0; t < seconds * static_cast<int>(kFps); ++t) {
      auto frames = encoder->encode(scene().frame(t), false);
      if (!frames) return state.SkipWithError("encode failed");
      for (const auto& f : *frames) bytes += f.data.size();
    }
    produced = static_cast<double>(bytes) * 8 / seconds;
  }
  state.counters["target_bps"] = target;
  state.counters["produced_bps"] = produced;
  state.counters["produced_over_target"] = produced / target;
}

// A desktop-like canvas twice the screen's width: smooth colour fields under sharp-edged panels.
Bytes desktop_canvas() {
  const std::size_t w = 2 * kWidth, h = kHeight;
  Bytes px(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double fx = static_cast<double>(x) / 97.0, fy = static_cast<double>(y) / 61.0;
      unsigned r = static_cast<unsigned>(127 + 100 * std::sin(fx) * std::cos(fy * 0.7));
      unsigned g = static_cast<unsigned>(127 + 100 * std::sin(fy + fx * 0.3));
      unsigned b = static_cast<unsigned>(127 + 100 * std::cos(fx * 0.5 - fy));
      if ((x / 160 + y / 120) % 5 == 0 && x % 160 > 12 && y % 120 > 12) r = g = b = 230 - (x % 160);
      std::uint8_t* p = &px[(y * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(b);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(r);
      p[3] = 255;
    }
  }
  return px;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Six seconds of a screen at 30 frames a second under the balanced preset's starting rate as the
// ceiling, through the encoder and the decoder: arg 0 a still desktop whose only change is a
// clock-sized 200 x 40 patch repainted every frame, arg 1 the whole screen scrolling 16 pixels a
// frame. Counters: the bit rate produced over the last four seconds, the PSNR of the decoded
// pictures against the source over the same span (mean and worst), and the encoder's CPU time
// per frame (every thread, colour conversion included).
void BM_ScreenThroughCodec(benchmark::State& state) {
  static const Bytes canvas = desktop_canvas();
  const bool motion = state.range(0) != 0;
  constexpr std::uint32_t kRate = 30;
  const int kFrames = (smoke_run() ? 2 : 6) * kRate, kMeasured = (smoke_run() ? 1 : 4) * kRate;
  const std::size_t canvas_stride = 2 * kWidth * 4;
  Bytes screen(std::size_t(kWidth) * kHeight * 4);
  auto paint = [&](int t) {
    const std::size_t x0 = motion ? (static_cast<std::size_t>(t) * 16) % kWidth : 0;
    for (std::size_t y = 0; y < kHeight; ++y)
      std::copy_n(&canvas[y * canvas_stride + x0 * 4], kWidth * 4, &screen[y * kWidth * 4]);
    if (motion) return;
    const auto shade = static_cast<std::uint32_t>(0x203040 + (t % 64) * 0x030201);
    for (std::size_t y = kHeight - 60; y < kHeight - 20; ++y) {
      for (std::size_t x = kWidth - 240; x < kWidth - 40; ++x) {
        const bool hand = y >= kHeight - 50 && y < kHeight - 30 && x >= kWidth - 230 + (t % 18) * 10 &&
                          x < kWidth - 222 + (t % 18) * 10;
        const std::uint32_t c = hand ? 0xF0F0F0 : shade;
        std::uint8_t* p = &screen[(y * kWidth + x) * 4];
        p[0] = static_cast<std::uint8_t>(c);
        p[1] = static_cast<std::uint8_t>(c >> 8);
        p[2] = static_cast<std::uint8_t>(c >> 16);
      }
    }
  };
  double bps = 0, psnr_mean = 0, psnr_worst = 0, cpu_ms = 0;
  for (auto _ : state) {
    auto encoder = tw::codec::new_h264_encoder();
    auto decoder = tw::codec::open_h264_decoder();
    if (!decoder || !encoder->configure(kWidth, kHeight, kRate, kBitrate)) return state.SkipWithError("open failed");
    std::uint64_t bytes = 0;
    double psnr_sum = 0, cpu = 0;
    psnr_worst = 99;
    for (int t = 0; t < kFrames; ++t) {
      paint(t);
      const double c0 = cpu_seconds();
      auto units = encoder->encode({screen, kWidth * 4, static_cast<std::uint64_t>(t) * 33'333}, t == 0);
      const double c1 = cpu_seconds();
      if (!units || units->size() != 1) return state.SkipWithError("no access unit");
      auto pictures = (*decoder)->decode(units->front().data, units->front().pts_us);
      if (!pictures || pictures->size() != 1) return state.SkipWithError("no picture");
      if (t < kFrames - kMeasured) continue;
      bytes += units->front().data.size();
      cpu += c1 - c0;
      const double p = tw::codec::testing::psnr_bgra(screen, pictures->front().picture->data);
      psnr_sum += p;
      psnr_worst = std::min(psnr_worst, p);
    }
    bps = static_cast<double>(bytes) * 8 / (kMeasured / static_cast<double>(kRate));
    psnr_mean = psnr_sum / kMeasured;
    cpu_ms = 1000 * cpu / kMeasured;
  }
  state.counters["kbps"] = bps / 1000;
  state.counters["psnr_db"] = psnr_mean;
  state.counters["psnr_worst_db"] = psnr_worst;
  state.counters["encode_cpu_ms"] = cpu_ms;
}

BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitrateOverTenSeconds)->Arg(kBitrate)->Arg(2'000'000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ScreenThroughCodec)->ArgName("motion")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
