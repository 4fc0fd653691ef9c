// Encode and decode of 1080p pictures at the balanced quality's starting settings, and the bit
// rate the encoder actually produces over ten seconds of moving content.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
  double produced = 0;
  for (auto _ : state) {
    auto encoder = tw::codec::new_h264_encoder();
    if (!encoder->configure(kWidth, kHeight, kFps, target)) return state.SkipWithError("configure failed");
    std::uint64_t bytes = 0;
    for (int t = 0; t < 10 * static_cast<int>(kFps); ++t) {
      auto frames = encoder->encode(scene().frame(t), false);
      if (!frames) return state.SkipWithError("encode failed");
      for (const auto& f : *frames) bytes += f.data.size();
    }
    produced = static_cast<double>(bytes) * 8 / 10.0;
  }
  state.counters["target_bps"] = target;
  state.counters["produced_bps"] = produced;
  state.counters["produced_over_target"] = produced / target;
}

BENCHMARK(BM_Encode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BitrateOverTenSeconds)->Arg(kBitrate)->Arg(2'000'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
