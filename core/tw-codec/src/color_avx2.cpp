// AVX2 kernels: 32 pixels a step, the SSE2 arithmetic on twice the width. The 256-bit packs and
// unpacks work within 128-bit lanes; the permutes put the pixels back in order.
#include <immintrin.h>

#include "color_kernels.hpp"

namespace tw::codec::detail {
namespace {

inline __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Luma of eight BGRA pixels as eight 32-bit values.
inline __m256i luma8(__m256i px) {
  const __m256i br = _mm256_and_si256(px, _mm256_set1_epi16(0x00FF));
  const __m256i ga = _mm256_srli_epi16(px, 8);
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(br, _mm256_set1_epi32(66 << 16 | 25)),
                                       _mm256_madd_epi16(ga, _mm256_set1_epi32(129)));
  return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8),
                          _mm256_set1_epi32(16));
}

// Packs four vectors of eight 32-bit values (pixels 0-7, 8-15, 16-23, 24-31) into 32 bytes in
// pixel order.
inline __m256i pack_ordered(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i bytes = _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// U, V, U, V of the two blocks in each 128-bit lane (four 2 × 2 blocks in all).
inline __m256i chroma4(__m256i a, __m256i b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i left = _mm256_add_epi16(_mm256_unpacklo_epi8(a, zero), _mm256_unpacklo_epi8(b, zero));
  const __m256i right = _mm256_add_epi16(_mm256_unpackhi_epi8(a, zero), _mm256_unpackhi_epi8(b, zero));
  const __m256i mean = _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_unpacklo_epi64(left, right), _mm256_unpackhi_epi64(left, right)), 2);
  const __m256i mu = _mm256_madd_epi16(mean, _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38,
                                                                0, 112, -74, -38, 0));
  const __m256i mv = _mm256_madd_epi16(mean, _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112,
                                                                0, -18, -94, 112, 0));
  const __m256i p = _mm256_unpacklo_epi32(mu, mv);
  const __m256i q = _mm256_unpackhi_epi32(mu, mv);
  const __m256i sum = _mm256_add_epi32(_mm256_unpacklo_epi64(p, q), _mm256_unpackhi_epi64(p, q));
  return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8),
                          _mm256_set1_epi32(128));
}

std::size_t bgra_to_nv12_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0,
                              std::uint8_t* y1, std::uint8_t* uv, std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i a[4], b[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = load(row0 + (x + 8 * i) * 4);
      b[i] = load(row1 + (x + 8 * i) * 4);
    }
    store(y0 + x, pack_ordered(luma8(a[0]), luma8(a[1]), luma8(a[2]), luma8(a[3])));
    store(y1 + x, pack_ordered(luma8(b[0]), luma8(b[1]), luma8(b[2]), luma8(b[3])));
    // chroma4(a[i], b[i]) holds blocks 4i, 4i+1 in its low lane and 4i+2, 4i+3 in its high lane;
    // each block is one 32-bit U, V pair after packing, so the same permute orders them.
    store(uv + x, pack_ordered(chroma4(a[0], b[0]), chroma4(a[1], b[1]), chroma4(a[2], b[2]), chroma4(a[3], b[3])));
  }
  return x;
}

inline __m256i channel16(__m256i y, __m256i c, __m256i weights, __m256i bias) {
  const __m256i lo =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, c), weights), bias), 8);
  const __m256i hi =
      _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, c), weights), bias), 8);
  return _mm256_packs_epi32(lo, hi);
}

inline __m256i green16(__m256i y, __m256i u, __m256i v) {
  const __m256i wg = _mm256_set1_epi32(static_cast<int>(0xFF9C0000u) | 298);
  const __m256i wv = _mm256_set1_epi32(-208 & 0xFFFF);
  const __m256i bias = _mm256_set1_epi32(34784);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(y, u), wg),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(v, zero), wv)),
                       bias),
      8);
  const __m256i hi = _mm256_srai_epi32(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(y, u), wg),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(v, zero), wv)),
                       bias),
      8);
  return _mm256_packs_epi32(lo, hi);
}

// 32 pixels. `y` holds the 32 luma bytes in order. `u` and `v` hold the 16 chroma values as
// 16-bit lanes, values 0-7 in the low lane and 8-15 in the high lane.
inline void yuv32(__m256i y, __m256i u, __m256i v, std::uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  // Pixels 0-7 | 16-23 and 8-15 | 24-31, with their chroma repeated for each pixel pair.
  const __m256i y_a = _mm256_unpacklo_epi8(y, zero);
  const __m256i y_b = _mm256_unpackhi_epi8(y, zero);
  const __m256i u_a = _mm256_unpacklo_epi16(u, u);
  const __m256i u_b = _mm256_unpackhi_epi16(u, u);
  const __m256i v_a = _mm256_unpacklo_epi16(v, v);
  const __m256i v_b = _mm256_unpackhi_epi16(v, v);
  const __m256i wb = _mm256_set1_epi32(516 << 16 | 298);
  const __m256i wr = _mm256_set1_epi32(409 << 16 | 298);
  const __m256i bb = _mm256_set1_epi32(-70688);
  const __m256i br = _mm256_set1_epi32(-56992);
  const __m256i b = _mm256_packus_epi16(channel16(y_a, u_a, wb, bb), channel16(y_b, u_b, wb, bb));
  const __m256i r = _mm256_packus_epi16(channel16(y_a, v_a, wr, br), channel16(y_b, v_b, wr, br));
  const __m256i g = _mm256_packus_epi16(green16(y_a, u_a, v_a), green16(y_b, u_b, v_b));
  // b, g, r: lane 0 pixels 0-15, lane 1 pixels 16-31.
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
  for (; x + 32 <= width; x += 32) {
    const __m256i c = load(uv + x);
    const __m256i u = _mm256_and_si256(c, _mm256_set1_epi16(0x00FF));
    const __m256i v = _mm256_srli_epi16(c, 8);
    yuv32(load(y + x), u, v, bgra + x * 4);
  }
  return x;
}

std::size_t i420_row(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* bgra,
                     std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const __m256i uc = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x / 2)));
    const __m256i vc = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x / 2)));
    yuv32(load(y + x), uc, vc, bgra + x * 4);
  }
  return x;
}

}  // namespace

const ColorKernels& avx2_kernels() {
  static constexpr ColorKernels k{bgra_to_nv12_rows, nv12_row, i420_row};
  return k;
}

}  // namespace tw::codec::detail
