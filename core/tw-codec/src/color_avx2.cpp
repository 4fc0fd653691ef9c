// AVX2 kernels, 32 pixels a step. The arithmetic is rearranged so that byte multiply-adds and
// 16-bit lanes suffice, and every step stays exact:
// - luma: 25 B + 129 G + 66 R is split as (25 B + 80 G) + (66 R + 49 G), two byte multiply-adds
//   that never saturate, added in 16 bits (the total, at most 56,228, fits unsigned 16 bits);
// - YUV to RGB: each 298 Y + k C + bias is written as 256 (Y + d) + (42 Y + c) with d and c
//   depending on the chroma only, so (… ) >> 8 = Y + d + ((42 Y + c) >> 8) in signed 16 bits.
// The 256-bit packs and unpacks work within 128-bit lanes; permutes restore pixel order.
#include <immintrin.h>

#include "color_kernels.hpp"

namespace tw::codec::detail {
namespace {

inline __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline __m256i per_lane_bytes(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7, char a8, char a9,
                              char a10, char a11, char a12, char a13, char a14, char a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0, a1, a2, a3, a4,
                          a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

// Two byte pairs a pixel: (B, G) and (R, G).
inline __m256i luma_pairs(__m256i px) {
  const __m256i shuffle = per_lane_bytes(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
  const __m256i weights = _mm256_set1_epi32(25 | 80 << 8 | 66 << 16 | 49 << 24);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, shuffle), weights);
}

// Luma of 16 pixels (a: pixels 0-7, b: 8-15) as 16-bit values, lane 0 holding pixels 0-3 and 8-11.
inline __m256i luma16(__m256i a, __m256i b) {
  // (sum + 128) >> 8 + 16 = (sum + 128 + 4096) >> 8; at most 60,452, so a logical shift is exact.
  const __m256i sum = _mm256_hadd_epi16(luma_pairs(a), luma_pairs(b));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(4224)), 8);
}

inline __m256i ordered(__m256i v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)); }

// Per lane: U, U, V, V of the two 2 × 2 blocks of four pixels of each row, as 32-bit values.
inline __m256i chroma4(__m256i a, __m256i b) {
  // Each component of the two pixels of a block next to each other, then summed by pairs.
  const __m256i shuffle = per_lane_bytes(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(a, shuffle), ones),
                                       _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, shuffle), ones));
  const __m256i mean = _mm256_srli_epi16(sum, 2);
  const __m256i mu = _mm256_madd_epi16(mean, _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38,
                                                                0, 112, -74, -38, 0));
  const __m256i mv = _mm256_madd_epi16(mean, _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112,
                                                                0, -18, -94, 112, 0));
  // ((x + 128) >> 8) + 128 = (x + 128 + 32768) >> 8.
  return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(mu, mv), _mm256_set1_epi32(32896)), 8);
}

std::size_t bgra_to_nv12_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                              std::uint8_t* y1, std::uint8_t* uv, std::size_t width) {
  // U, U, V, V to U, V, U, V in every 4 bytes.
  const __m256i uv_order = per_lane_bytes(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    // Two halves of 16 pixels, each finished before the next is loaded (fewer live registers).
    __m256i ya[2], yb[2], c[2];
    for (int half = 0; half < 2; ++half) {
      const std::size_t p = (x + 16 * half) * 4;
      const __m256i a0 = load(row0 + p), a1 = load(row0 + p + 32);
      const __m256i b0 = load(row1 + p), b1 = load(row1 + p + 32);
      ya[half] = luma16(a0, a1);
      yb[half] = luma16(b0, b1);
      c[half] = _mm256_packs_epi32(chroma4(a0, b0), chroma4(a1, b1));
    }
    store(y0 + x, ordered(_mm256_packus_epi16(ya[0], ya[1])));
    store(y1 + x, ordered(_mm256_packus_epi16(yb[0], yb[1])));
    store(uv + x, ordered(_mm256_shuffle_epi8(_mm256_packus_epi16(c[0], c[1]), uv_order)));
  }
  return x;
}

// One channel of 16 pixels: Y + d + ((42 Y + c) >> 8).
inline __m256i channel(__m256i y, __m256i y42, __m256i d, __m256i c) {
  return _mm256_add_epi16(_mm256_add_epi16(y, d), _mm256_srai_epi16(_mm256_add_epi16(y42, c), 8));
}

// 32 pixels from their 32 luma bytes and 16 interleaved U, V byte pairs (pairs 0-7 in lane 0,
// 8-15 in lane 1).
[[gnu::always_inline]] inline void yuv32(__m256i y, __m256i uv, std::uint8_t* out) {
  auto term = [&](int wu, int wv, int bias) {
    const __m256i weights = _mm256_set1_epi16(static_cast<short>((wu & 0xFF) | (wv & 0xFF) << 8));
    return _mm256_add_epi16(_mm256_maddubs_epi16(uv, weights), _mm256_set1_epi16(static_cast<short>(bias)));
  };
  // The chroma-only parts of each channel, one value per pixel pair.
  const __m256i db = term(2, 0, -276), cb = term(4, 0, -32);
  const __m256i dg = term(0, -1, 135), cg = term(-100, 48, 224);
  const __m256i dr = term(0, 2, -223), cr = term(0, -103, 96);

  const __m256i zero = _mm256_setzero_si256();
  const __m256i k42 = _mm256_set1_epi16(42);
  // Halves: pixels 0-7 | 16-23 and 8-15 | 24-31, with the chroma terms repeated per pixel pair.
  const __m256i ya = _mm256_unpacklo_epi8(y, zero);
  const __m256i yb = _mm256_unpackhi_epi8(y, zero);
  const __m256i ya42 = _mm256_mullo_epi16(ya, k42);
  const __m256i yb42 = _mm256_mullo_epi16(yb, k42);
  auto both = [&](__m256i d, __m256i c) {
    const __m256i lo = channel(ya, ya42, _mm256_unpacklo_epi16(d, d), _mm256_unpacklo_epi16(c, c));
    const __m256i hi = channel(yb, yb42, _mm256_unpackhi_epi16(d, d), _mm256_unpackhi_epi16(c, c));
    return _mm256_packus_epi16(lo, hi);  // lane 0 pixels 0-15, lane 1 pixels 16-31
  };
  const __m256i b = both(db, cb);
  const __m256i g = both(dg, cg);
  const __m256i r = both(dr, cr);

  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i bg_lo = _mm256_unpacklo_epi8(b, g);
  const __m256i bg_hi = _mm256_unpackhi_epi8(b, g);
  const __m256i ra_lo = _mm256_unpacklo_epi8(r, alpha);
  const __m256i ra_hi = _mm256_unpackhi_epi8(r, alpha);
  const __m256i o0 = _mm256_unpacklo_epi16(bg_lo, ra_lo);  // pixels 0-3 | 16-19
  const __m256i o1 = _mm256_unpackhi_epi16(bg_lo, ra_lo);  // 4-7 | 20-23
  const __m256i o2 = _mm256_unpacklo_epi16(bg_hi, ra_hi);  // 8-11 | 24-27
  const __m256i o3 = _mm256_unpackhi_epi16(bg_hi, ra_hi);  // 12-15 | 28-31
  store(out, _mm256_permute2x128_si256(o0, o1, 0x20));
  store(out + 32, _mm256_permute2x128_si256(o2, o3, 0x20));
  store(out + 64, _mm256_permute2x128_si256(o0, o1, 0x31));
  store(out + 96, _mm256_permute2x128_si256(o2, o3, 0x31));
}

std::size_t nv12_row(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra, std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) yuv32(load(y + x), load(uv + x), bgra + x * 4);
  return x;
}

std::size_t i420_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* bgra,
                     std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m128i uc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2));
    const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2));
    const __m256i uv = _mm256_set_m128i(_mm_unpackhi_epi8(uc, vc), _mm_unpacklo_epi8(uc, vc));
    yuv32(load(y + x), uv, bgra + x * 4);
  }
  return x;
}

}  // namespace

const ColorKernels& avx2_kernels() {
  static constexpr ColorKernels k{bgra_to_nv12_rows, nv12_row, i420_row};
  return k;
}

}  // namespace tw::codec::detail
