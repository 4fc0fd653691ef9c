// Colour conversion at 1080p and 2160p, each beside the reference library converting the same
// picture in the same run. The reference uses its own rounding; only the speed is compared.
// On a shared machine run with --benchmark_enable_random_interleaving=true and repetitions, and
// compare medians.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "tw/codec/color.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed seed gives the same bytes for the same size, so a conversion and its reference work on
// equal input.
Bytes random_picture(std::size_t n) {
  Bytes b(n);
  std::mt19937 rng(1);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// Call it after the timing loop, when the iteration count is final. Bytes are counted on the BGRA
// side in both directions, 1920 x 1080 x 4 = 8,294,400 per picture, so the rates of all
// conversions can be compared.
void set_size(benchmark::State& state, std::size_t w, std::size_t h) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w * h * 4));
}

void BM_BgraToNv12(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const Bytes bgra = random_picture(w * h * 4);
  // Starts empty, is sized by the converter and is kept between iterations, so the loop does not
  // pay for a new buffer each time.
  Bytes out;
  for (auto _ : state) {
    tw::codec::bgra_to_nv12(bgra, w * 4, w, h, out);
    // Keeps the compiler from dropping a conversion whose result is never read.
    benchmark::DoNotOptimize(out.data());
  }
  set_size(state, w, h);
}

void BM_BgraToNv12_Reference(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Bytes bgra = random_picture(static_cast<std::size_t>(w) * h * 4);
  // libyuv writes through bare pointers, so the buffer needs its full size beforehand: w * h bytes
  // of luma and half as many of chroma, 3,110,400 at 1080p.
  Bytes out(static_cast<std::size_t>(w) * h * 3 / 2);
  for (auto _ : state) {
    // libyuv names ARGB by the little-endian word, so its bytes in memory are B, G, R, A as in our
    // pictures. The chroma plane follows the luma at w * h and also has stride w, since each of
    // its w / 2 samples is a pair of bytes.
    libyuv::ARGBToNV12(bgra.data(), w * 4, out.data(), w, out.data() + w * h, w, w, h);
    benchmark::DoNotOptimize(out.data());
  }
  set_size(state, w, h);
}

void BM_I420ToBgra(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  // Each chroma plane is half as wide and half as high as the luma, so a quarter of its size:
  // 518,400 bytes against 2,073,600 at 1080p.
  const Bytes y = random_picture(w * h), u = random_picture(w * h / 4), v = random_picture(w * h / 4);
  Bytes out;
  for (auto _ : state) {
    // A new picture buffer every time, as the decoder hands each one on.
    Bytes picture;
    tw::codec::i420_to_bgra({y, u, v, w, w / 2, w / 2}, w, h, picture);
    benchmark::DoNotOptimize(picture.data());
  }
  set_size(state, w, h);
}

void BM_I420ToBgra_Reference(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::size_t n = static_cast<std::size_t>(w) * h;
  const Bytes y = random_picture(n), u = random_picture(n / 4), v = random_picture(n / 4);
  for (auto _ : state) {
    // Allocated and zero-filled inside the timed loop, to match the new buffer per picture in
    // `BM_I420ToBgra`.
    Bytes picture(n * 4);
    libyuv::I420ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, picture.data(), w * 4, w, h);
    benchmark::DoNotOptimize(picture.data());
  }
  set_size(state, w, h);
}

// Into a buffer kept from call to call: the conversion alone, without the new picture's
// allocation and zero fill, which at 2160p cost as much as the conversion.
void BM_I420ToBgraReused(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  const Bytes y = random_picture(w * h), u = random_picture(w * h / 4), v = random_picture(w * h / 4);
  // Declared outside the loop, unlike in `BM_I420ToBgra`, so its storage can serve every
  // iteration.
  Bytes picture;
  for (auto _ : state) {
    tw::codec::i420_to_bgra({y, u, v, w, w / 2, w / 2}, w, h, picture);
    benchmark::DoNotOptimize(picture.data());
  }
  set_size(state, w, h);
}

void BM_I420ToBgraReused_Reference(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::size_t n = static_cast<std::size_t>(w) * h;
  const Bytes y = random_picture(n), u = random_picture(n / 4), v = random_picture(n / 4);
  // Allocated before timing starts, so the loop measures libyuv's conversion alone.
  Bytes picture(n * 4);
  for (auto _ : state) {
    libyuv::I420ToARGB(y.data(), w, u.data(), w / 2, v.data(), w / 2, picture.data(), w * 4, w, h);
    benchmark::DoNotOptimize(picture.data());
  }
  set_size(state, w, h);
}

void BM_Nv12ToBgra(benchmark::State& state) {
  const auto w = static_cast<std::size_t>(state.range(0)), h = static_cast<std::size_t>(state.range(1));
  // Both planes lie in one buffer, w * h bytes of luma followed by half as many of interleaved
  // chroma.
  const Bytes nv12 = random_picture(w * h * 3 / 2);
  for (auto _ : state) {
    // A new buffer each time, so these figures include its allocation, as do those of the
    // reference below.
    Bytes picture;
    tw::codec::nv12_to_bgra(nv12, w, w, h, picture);
    benchmark::DoNotOptimize(picture.data());
  }
  set_size(state, w, h);
}

void BM_Nv12ToBgra_Reference(benchmark::State& state) {
  const auto w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const std::size_t n = static_cast<std::size_t>(w) * h;
  const Bytes nv12 = random_picture(n * 3 / 2);
  for (auto _ : state) {
    Bytes picture(n * 4);
    // The chroma starts right after the n luma bytes and has the same stride, the layout that
    // `nv12_to_bgra` reads from the single buffer.
    libyuv::NV12ToARGB(nv12.data(), w, nv12.data() + n, w, picture.data(), w * 4, w, h);
    benchmark::DoNotOptimize(picture.data());
  }
  set_size(state, w, h);
}

// The two arguments arrive as `range(0)` and `range(1)`, width and height. Both must be even,
// because the benchmarks halve them for the chroma planes without rounding up.
void sizes(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);
}

// Each conversion is registered next to its reference with the same sizes, so the pairs stand
// together in the report.
BENCHMARK(BM_BgraToNv12)->Apply(sizes);
BENCHMARK(BM_BgraToNv12_Reference)->Apply(sizes);
BENCHMARK(BM_I420ToBgra)->Apply(sizes);
BENCHMARK(BM_I420ToBgra_Reference)->Apply(sizes);
BENCHMARK(BM_I420ToBgraReused)->Apply(sizes);
BENCHMARK(BM_I420ToBgraReused_Reference)->Apply(sizes);
BENCHMARK(BM_Nv12ToBgra)->Apply(sizes);
BENCHMARK(BM_Nv12ToBgra_Reference)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
