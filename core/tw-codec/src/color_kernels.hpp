#pragma once
// Row kernels of the colour converters. A kernel converts a leading run of pixels and returns how
// many it did (a multiple of its vector width); the caller finishes the row with the scalar code,
// which is the definition every kernel reproduces bit for bit.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tw/codec/color.hpp"

namespace tw::codec::detail {

struct ColorKernels {
  // Two BGRA rows to two luma rows and one interleaved chroma row; `width` even.
  std::size_t (*bgra_to_nv12_rows)(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                                   std::uint8_t* y1, std::uint8_t* uv, std::size_t width);
  // One luma row and its interleaved chroma row to BGRA.
  std::size_t (*nv12_row)(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra, std::size_t width);
  // One luma row and its two chroma rows to BGRA.
  std::size_t (*i420_row)(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* bgra,
                          std::size_t width);
};

// Provided by the build's dispatch file: the levels this processor runs and their kernels.
std::span<const SimdLevel> supported_levels();
const ColorKernels& kernels_for(SimdLevel level);

// The scalar definitions, shared by the dispatch files.
const ColorKernels& scalar_kernels();

inline int luma(int b, int g, int r) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
inline int chroma_u(int b, int g, int r) { return ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128; }
inline int chroma_v(int b, int g, int r) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }

inline std::uint8_t clamp_byte(int x) { return static_cast<std::uint8_t>(x < 0 ? 0 : x > 255 ? 255 : x); }

inline void yuv_pixel(int y, int u, int v, std::uint8_t* out) {
  const int c = 298 * (y - 16) + 128;
  const int d = u - 128;
  const int e = v - 128;
  out[0] = clamp_byte((c + 516 * d) >> 8);
  out[1] = clamp_byte((c - 100 * d - 208 * e) >> 8);
  out[2] = clamp_byte((c + 409 * e) >> 8);
  out[3] = 255;
}

}  // namespace tw::codec::detail
