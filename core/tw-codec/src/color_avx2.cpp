// AVX2 kernels, 32 pixels a step. The arithmetic is rearranged so that byte multiply-adds and
// 16-bit lanes suffice while every step stays exact (the scalar code is the definition).
//
// BGRA to NV12:
// - luma: the pixel bytes are read as signed (x − 128), so one multiply-add with the unsigned
//   weights 25, 129, 66 gives 25 B + 129 G + 66 R − 28,160 in two halves that never saturate;
//   adding the halves and 28,160 + 128 + 16 × 256 leaves an unsigned 16-bit sum whose high byte is Y.
// - chroma: a shuffle and a multiply-add with ones sum each block's values by rows, the truncated
//   means are packed to bytes, and U and V are one multiply-add each (every partial within ±28,560).
//
// YUV to BGRA, with even and odd pixels apart so that each chroma pair lines up with one 16-bit
// lane of both halves:
// - for any integer k, (298 Y + k) >> 8 = (149 Y + (k >> 1)) >> 7, which brings the luma term to
//   16 bits: Yt = 149 Y − 8,192, in −8,192..29,803;
// - G and R: their chroma terms (k >> 1) + 8,192 fit 16 bits, so one saturating add and a shift give
//   the channel; a sum past either end saturates exactly where the result clamps anyway;
// - B: its term spans more than 16 bits, so 2 U − 21 is taken out of the shift:
//   B = 2 U − 21 + ((Yt + 2 U − 24,464) >> 7), the inner sum within −32,656..5,849.
//
// The 256-bit packs and unpacks work within 128-bit lanes; one permute per row of 32 bytes
// restores pixel order on the way to NV12, and the YUV inputs are permuted once so that the
// BGRA stores need none.
#include <immintrin.h>

#include "color_kernels.hpp"

namespace tw::codec::detail {
namespace {

inline __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

inline __m256i per_lane_bytes(char a0, char a1, char a2, char a3, char a4, char a5, char a6, char a7, char a8, char a9,
                              char a10, char a11, char a12, char a13, char a14, char a15) {
  return _mm256_setr_epi8(a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a0, a1, a2, a3, a4, a5,
                          a6, a7, a8, a9, a10, a11, a12, a13, a14, a15);
}

inline __m256i words(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }

// Pairs of bytes 4 apart side by side: (0, 4), (1, 5), (2, 6), (3, 7), then the same from 8.
inline __m256i pair_up(__m256i v) {
  return _mm256_shuffle_epi8(v, per_lane_bytes(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
}

// Dwords of (lane 0: 0 1 2 3 | lane 1: 4 5 6 7) taken as 0 4 1 5 2 6 3 7.
inline __m256i ordered(__m256i v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)); }

// Luma of 16 pixels (a: pixels 0-7, b: 8-15) in 16-bit lanes; lane 0 holds pixels 0-3 and 8-11.
[[gnu::always_inline]] inline __m256i luma16(__m256i a, __m256i b) {
  const __m256i sign = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i weights = _mm256_set1_epi32(25 | 129 << 8 | 66 << 16);
  const __m256i sa = _mm256_maddubs_epi16(weights, _mm256_xor_si256(a, sign));
  const __m256i sb = _mm256_maddubs_epi16(weights, _mm256_xor_si256(b, sign));
  // 28,160 undoes the signed bytes, 128 rounds, 4,096 is the 16 added after the shift.
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sa, sb), words(28160 + 128 + 4096)), 8);
}

// Truncated means (B, G, R, A) of the four 2 × 2 blocks under 8 pixels of two rows, 16 bits each:
// lane 0 blocks 0 and 1, lane 1 blocks 2 and 3.
[[gnu::always_inline]] inline __m256i block_means(__m256i a, __m256i b) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i sum = _mm256_add_epi16(_mm256_maddubs_epi16(pair_up(a), ones), _mm256_maddubs_epi16(pair_up(b), ones));
  return _mm256_srli_epi16(sum, 2);
}

// U and V of 8 blocks from their means (m0: blocks 0-3, m1: 4-7) in 16-bit lanes:
// lane 0 U0 U1 U4 U5 V0 V1 V4 V5, lane 1 the same of blocks 2, 3, 6, 7.
[[gnu::always_inline]] inline __m256i chroma8(__m256i m0, __m256i m1) {
  const __m256i means = _mm256_packus_epi16(m0, m1);
  const __m256i u = _mm256_maddubs_epi16(means, _mm256_set1_epi32(112 | (-74 & 0xFF) << 8 | (-38 & 0xFF) << 16));
  const __m256i v = _mm256_maddubs_epi16(means, _mm256_set1_epi32((-18 & 0xFF) | (-94 & 0xFF) << 8 | 112 << 16));
  // ((x + 128) >> 8) + 128 = (x + 128 + 32,768) >> 8, the sum unsigned.
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(u, v), words(128 + 32768)), 8);
}

std::size_t bgra_to_nv12_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                              std::uint8_t* uv, std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* a = row0 + x * 4;
    const std::uint8_t* b = row1 + x * 4;
    __m256i a0 = load(a), a1 = load(a + 32), b0 = load(b), b1 = load(b + 32);
    const __m256i ya01 = luma16(a0, a1), yb01 = luma16(b0, b1);
    const __m256i c01 = chroma8(block_means(a0, b0), block_means(a1, b1));
    a0 = load(a + 64), a1 = load(a + 96), b0 = load(b + 64), b1 = load(b + 96);
    const __m256i ya23 = luma16(a0, a1), yb23 = luma16(b0, b1);
    const __m256i c23 = chroma8(block_means(a0, b0), block_means(a1, b1));
    store(y0 + x, ordered(_mm256_packus_epi16(ya01, ya23)));
    store(y1 + x, ordered(_mm256_packus_epi16(yb01, yb23)));
    // Bytes U0 U1 U4 U5 V0 V1 V4 V5 ... become U0 V0 U1 V1 U4 V4 U5 V5 ..., then blocks in order.
    store(uv + x, ordered(pair_up(_mm256_packus_epi16(c01, c23))));
  }
  return x;
}

// 32 pixels from their luma bytes and 16 chroma pairs, all permuted so that lane 0 holds pixels
// 0-3, 8-11, 16-19, 24-27 (then no BGRA store needs a permute): `u` holds U in the low byte of
// each pair's 16-bit lane, `v8` holds 256 V.
[[gnu::always_inline]] inline void yuv32(__m256i y, __m256i u, __m256i v8, std::uint8_t* out) {
  // Chroma terms, one per pair. Adds rather than shifts where either does: shifts share the
  // shuffle units, which the packs and unpacks below keep busy.
  const __m256i u2 = _mm256_add_epi16(u, u);
  const __m256i cb = _mm256_add_epi16(u2, words(-24464));
  const __m256i db = _mm256_add_epi16(u2, words(-21));
  // 25,584 − 50 U − 104 V: the doubled products wrap in 16 bits but the sum is in range.
  const __m256i g2 = _mm256_maddubs_epi16(_mm256_or_si256(u, v8), words((-25 & 0xFF) | (-52 & 0xFF) << 8));
  const __m256i kg = _mm256_add_epi16(_mm256_add_epi16(g2, g2), words(25584));
  // ⌊409 V / 2⌋ − 20,304: the high half of 256 V × 204.5 × 256.
  const __m256i kr = _mm256_add_epi16(_mm256_mulhi_epu16(v8, words(409 * 128)), words(-20304));

  // Yt of the even and the odd pixels: the high half of 256 Y × 149 × 256, less 8,192.
  const __m256i k149 = words(149 * 256);
  const __m256i ye = _mm256_sub_epi16(_mm256_mulhi_epu16(_mm256_slli_epi16(y, 8), k149), words(8192));
  const __m256i yo = _mm256_sub_epi16(_mm256_mulhi_epu16(_mm256_and_si256(y, words(0xFF00)), k149), words(8192));

  auto b_of = [&](__m256i yt) { return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(yt, cb), 7), db); };
  auto shifted = [](__m256i yt, __m256i k) { return _mm256_srai_epi16(_mm256_adds_epi16(yt, k), 7); };
  // Even bytes then odd bytes of each lane, clamped, back to pixel order.
  const __m256i interleave = per_lane_bytes(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
  auto channel = [&](__m256i even, __m256i odd) {
    return _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), interleave);
  };
  const __m256i b = channel(b_of(ye), b_of(yo));
  const __m256i g = channel(shifted(ye, kg), shifted(yo, kg));
  const __m256i r = channel(shifted(ye, kr), shifted(yo, kr));

  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i bg_lo = _mm256_unpacklo_epi8(b, g);  // pixels 0-3, 8-11 | 4-7, 12-15
  const __m256i bg_hi = _mm256_unpackhi_epi8(b, g);  // 16-19, 24-27 | 20-23, 28-31
  const __m256i ra_lo = _mm256_unpacklo_epi8(r, alpha);
  const __m256i ra_hi = _mm256_unpackhi_epi8(r, alpha);
  store(out, _mm256_unpacklo_epi16(bg_lo, ra_lo));
  store(out + 32, _mm256_unpackhi_epi16(bg_lo, ra_lo));
  store(out + 64, _mm256_unpacklo_epi16(bg_hi, ra_hi));
  store(out + 96, _mm256_unpackhi_epi16(bg_hi, ra_hi));
}

// Groups of 4 pixels (dwords of luma, or of two chroma pairs) 0 2 4 6 into lane 0, 1 3 5 7 into lane 1.
inline __m256i spread(__m256i v) { return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7)); }

std::size_t nv12_row(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra, std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i pairs = spread(load(uv + x));
    yuv32(spread(load(y + x)), _mm256_and_si256(pairs, words(0x00FF)), _mm256_and_si256(pairs, words(0xFF00)),
          bgra + x * 4);
  }
  return x;
}

std::size_t i420_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* bgra,
                     std::size_t width) {
  // Both lanes get all 16 chroma values of the step and pick their own pairs in place, which is
  // cheaper than widening and permuting across lanes.
  const __m256i low = _mm256_setr_epi8(0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 2, -1, 3, -1, 6, -1, 7,
                                       -1, 10, -1, 11, -1, 14, -1, 15, -1);
  const __m256i high = _mm256_setr_epi8(-1, 0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 2, -1, 3, -1, 6,
                                        -1, 7, -1, 10, -1, 11, -1, 14, -1, 15);
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i us = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2)));
    const __m256i vs = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2)));
    yuv32(spread(load(y + x)), _mm256_shuffle_epi8(us, low), _mm256_shuffle_epi8(vs, high), bgra + x * 4);
  }
  return x;
}

}  // namespace

const ColorKernels& avx2_kernels() {
  static constexpr ColorKernels k{bgra_to_nv12_rows, nv12_row, i420_row};
  return k;
}

}  // namespace tw::codec::detail
