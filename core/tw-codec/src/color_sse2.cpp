// SSE2 kernels: 16 pixels a step. Every intermediate is an exact integer (no rounding shortcuts),
// so the results equal the scalar definitions.
#include <emmintrin.h>

#include "color_kernels.hpp"

namespace tw::codec::detail {
namespace {

// Luma of four BGRA pixels as four 32-bit values: 25 B + 66 R from the even bytes, 129 G from
// the odd ones (alpha weighted 0).
inline __m128i luma4(__m128i px) {
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i br = _mm_and_si128(px, low_bytes);
  const __m128i ga = _mm_srli_epi16(px, 8);
  const __m128i sum =
      _mm_add_epi32(_mm_madd_epi16(br, _mm_set1_epi32(66 << 16 | 25)), _mm_madd_epi16(ga, _mm_set1_epi32(129)));
  return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128)), 8), _mm_set1_epi32(16));
}

// Sixteen luma bytes from sixteen pixels.
inline __m128i luma16(__m128i p0, __m128i p1, __m128i p2, __m128i p3) {
  return _mm_packus_epi16(_mm_packs_epi32(luma4(p0), luma4(p1)), _mm_packs_epi32(luma4(p2), luma4(p3)));
}

// U, V, U, V of the two 2 × 2 blocks covered by four pixels of each row, as 32-bit values.
inline __m128i chroma2(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i left = _mm_add_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero));
  const __m128i right = _mm_add_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero));
  // Sum of each block's four pixels per component, then the truncated mean.
  const __m128i mean =
      _mm_srli_epi16(_mm_add_epi16(_mm_unpacklo_epi64(left, right), _mm_unpackhi_epi64(left, right)), 2);
  // Per block: U parts (112 B - 74 G, -38 R) and V parts (-18 B - 94 G, 112 R).
  const __m128i mu = _mm_madd_epi16(mean, _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0));
  const __m128i mv = _mm_madd_epi16(mean, _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0));
  const __m128i p = _mm_unpacklo_epi32(mu, mv);
  const __m128i q = _mm_unpackhi_epi32(mu, mv);
  const __m128i sum = _mm_add_epi32(_mm_unpacklo_epi64(p, q), _mm_unpackhi_epi64(p, q));
  return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(128)), 8), _mm_set1_epi32(128));
}

std::size_t bgra_to_nv12_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                              std::uint8_t* uv, std::size_t width) {
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i a[4], b[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + (x + 4 * i) * 4));
      b[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + (x + 4 * i) * 4));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), luma16(a[0], a[1], a[2], a[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), luma16(b[0], b[1], b[2], b[3]));
    const __m128i c01 = _mm_packs_epi32(chroma2(a[0], b[0]), chroma2(a[1], b[1]));
    const __m128i c23 = _mm_packs_epi32(chroma2(a[2], b[2]), chroma2(a[3], b[3]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm_packus_epi16(c01, c23));
  }
  return x;
}

// Eight pixels of one channel: (w_y Y + w_c C + bias) >> 8 for Y and C as 16-bit lanes, as
// 16-bit results (clamped later by the byte pack).
inline __m128i channel8(__m128i y, __m128i c, __m128i weights, __m128i bias) {
  const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y, c), weights), bias), 8);
  const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y, c), weights), bias), 8);
  return _mm_packs_epi32(lo, hi);
}

// Sixteen BGRA pixels from 16 luma values (as two halves of 16-bit lanes) and their chroma, one U
// and one V per pixel (already repeated for the pixel pairs).
inline void yuv16(__m128i y_lo, __m128i y_hi, __m128i u_lo, __m128i u_hi, __m128i v_lo, __m128i v_hi,
                  std::uint8_t* out) {
  // B = 298 Y + 516 U - 70688, R = 298 Y + 409 V - 56992, G = 298 Y - 100 U - 208 V + 34784.
  const __m128i wb = _mm_set1_epi32(516 << 16 | 298);
  const __m128i wr = _mm_set1_epi32(409 << 16 | 298);
  const __m128i wg = _mm_set1_epi32(static_cast<int>(0xFF9C0000u) | 298);  // -100 in the high half
  const __m128i wv = _mm_set1_epi32(-208 & 0xFFFF);                        // -208 V + 0
  const __m128i zero = _mm_setzero_si128();
  const __m128i bb = _mm_set1_epi32(-70688);
  const __m128i br = _mm_set1_epi32(-56992);
  const __m128i bg = _mm_set1_epi32(34784);

  const __m128i b = _mm_packus_epi16(channel8(y_lo, u_lo, wb, bb), channel8(y_hi, u_hi, wb, bb));
  const __m128i r = _mm_packus_epi16(channel8(y_lo, v_lo, wr, br), channel8(y_hi, v_hi, wr, br));
  auto green8 = [&](__m128i y, __m128i u, __m128i v) {
    const __m128i lo = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(y, u), wg),
                                                                  _mm_madd_epi16(_mm_unpacklo_epi16(v, zero), wv)),
                                                    bg),
                                      8);
    const __m128i hi = _mm_srai_epi32(_mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(y, u), wg),
                                                                  _mm_madd_epi16(_mm_unpackhi_epi16(v, zero), wv)),
                                                    bg),
                                      8);
    return _mm_packs_epi32(lo, hi);
  };
  const __m128i g = _mm_packus_epi16(green8(y_lo, u_lo, v_lo), green8(y_hi, u_hi, v_hi));

  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i bg_lo = _mm_unpacklo_epi8(b, g);
  const __m128i bg_hi = _mm_unpackhi_epi8(b, g);
  const __m128i ra_lo = _mm_unpacklo_epi8(r, alpha);
  const __m128i ra_hi = _mm_unpackhi_epi8(r, alpha);
  __m128i* dst = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(dst + 0, _mm_unpacklo_epi16(bg_lo, ra_lo));
  _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
  _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
  _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
}

// Eight chroma values (16-bit lanes) for 16 pixels: each repeated for its pixel pair.
inline void repeat_pairs(__m128i c, __m128i& lo, __m128i& hi) {
  lo = _mm_unpacklo_epi16(c, c);
  hi = _mm_unpackhi_epi16(c, c);
}

std::size_t nv12_row(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* bgra, std::size_t width) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + x));
    __m128i u_lo, u_hi, v_lo, v_hi;
    repeat_pairs(_mm_and_si128(c, _mm_set1_epi16(0x00FF)), u_lo, u_hi);
    repeat_pairs(_mm_srli_epi16(c, 8), v_lo, v_hi);
    yuv16(_mm_unpacklo_epi8(yv, zero), _mm_unpackhi_epi8(yv, zero), u_lo, u_hi, v_lo, v_hi, bgra + x * 4);
  }
  return x;
}

std::size_t i420_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* bgra,
                     std::size_t width) {
  const __m128i zero = _mm_setzero_si128();
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i uc = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + x / 2)), zero);
    const __m128i vc = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + x / 2)), zero);
    __m128i u_lo, u_hi, v_lo, v_hi;
    repeat_pairs(uc, u_lo, u_hi);
    repeat_pairs(vc, v_lo, v_hi);
    yuv16(_mm_unpacklo_epi8(yv, zero), _mm_unpackhi_epi8(yv, zero), u_lo, u_hi, v_lo, v_hi, bgra + x * 4);
  }
  return x;
}

}  // namespace

const ColorKernels& sse2_kernels() {
  static constexpr ColorKernels k{bgra_to_nv12_rows, nv12_row, i420_row};
  return k;
}

}  // namespace tw::codec::detail
