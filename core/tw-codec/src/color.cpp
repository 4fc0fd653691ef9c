/*
 * Converts BGRA to NV12 two rows at a time, and NV12 or I420 to BGRA row by row. Each conversion
 * first checks its buffers with `require`, then picks a kernel table for the instruction set. For
 * each row or row pair the kernel converts leading columns and returns how many it finished; the
 * scalar tail continues from that column to the end. The two must therefore agree to the byte, or
 * the result would depend on the processor.
 */
#include "tw/codec/color.hpp"

#include <algorithm>

#include "color_kernels.hpp"
#include "contract.hpp"

namespace tw::codec {
namespace detail {
namespace {

// The scalar kernels convert nothing and report 0 columns done, so the tails do the entire row.
std::size_t scalar_bgra_to_nv12_rows(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::uint8_t*,
                                     std::uint8_t*, std::size_t) {
  return 0;
}
std::size_t scalar_nv12_row(const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) { return 0; }
std::size_t scalar_i420_row(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {
  return 0;
}

// Scalar continuation of a row from column `from` (even) to `width`.
void bgra_to_nv12_tail(const std::uint8_t* row0, const std::uint8_t* row1, std::uint8_t* y0, std::uint8_t* y1,
                       std::uint8_t* uv, std::size_t from, std::size_t width) {
  // Each pass writes two columns of both rows and one U, V pair, so `from` and `width` must be
  // even; an odd width would write one column too far.
  for (std::size_t x = from; x < width; x += 2) {
    const std::uint8_t* a = row0 + x * 4;
    const std::uint8_t* b = row1 + x * 4;
    y0[x] = static_cast<std::uint8_t>(luma(a[0], a[1], a[2]));
    y0[x + 1] = static_cast<std::uint8_t>(luma(a[4], a[5], a[6]));
    y1[x] = static_cast<std::uint8_t>(luma(b[0], b[1], b[2]));
    y1[x + 1] = static_cast<std::uint8_t>(luma(b[4], b[5], b[6]));
    // The chroma of the block's mean colour, each mean truncated.
    const int mb = (a[0] + a[4] + b[0] + b[4]) >> 2;
    // The shift drops the remainder: greens 10, 11, 11, 11 add up to 43 and give 10, not 11.
    const int mg = (a[1] + a[5] + b[1] + b[5]) >> 2;
    const int mr = (a[2] + a[6] + b[2] + b[6]) >> 2;
    // Half as many pairs as columns at two bytes each puts a block's pair at byte `x` itself:
    // columns 6 and 7 use bytes 6 and 7.
    uv[x] = static_cast<std::uint8_t>(chroma_u(mb, mg, mr));
    uv[x + 1] = static_cast<std::uint8_t>(chroma_v(mb, mg, mr));
  }
}

void nv12_tail(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* out, std::size_t from, std::size_t width) {
  for (std::size_t x = from; x < width; ++x) {
    // Clearing the lowest bit finds the U byte shared by both columns of a block: column 5 reads U
    // at 4 and V at 5.
    const std::size_t c = x & ~std::size_t{1};
    yuv_pixel(y[x], uv[c], uv[c + 1], out + x * 4);
  }
}

void i420_tail(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out, std::size_t from,
               std::size_t width) {
  for (std::size_t x = from; x < width; ++x) yuv_pixel(y[x], u[x / 2], v[x / 2], out + x * 4);
}

}  // namespace

const ColorKernels& scalar_kernels() {
  static constexpr ColorKernels k{scalar_bgra_to_nv12_rows, scalar_nv12_row, scalar_i420_row};
  return k;
}

namespace {

// The level is checked before its table is fetched, because running instructions the processor
// lacks would crash the process.
const ColorKernels& checked_kernels(SimdLevel level) {
  bool supported = false;
  for (SimdLevel l : supported_levels()) supported = supported || l == level;
  require(supported, "instruction set not available on this processor");
  return kernels_for(level);
}

SimdLevel best_level() {
  // Relies on the list being ordered with the fastest level last; looked up once and then kept.
  static const SimdLevel best = supported_levels().back();
  return best;
}

}  // namespace
}  // namespace detail

std::span<const SimdLevel> available_simd_levels() { return detail::supported_levels(); }

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out, SimdLevel level) {
  using namespace detail;
  require(width % 2 == 0 && height % 2 == 0, "NV12 needs even dimensions");
  // The last row needs only its pixels, not a full stride: width 4, height 2 and stride 20 need 20
  // + 16 = 36 bytes. Testing for zero first keeps `height - 1` from wrapping.
  require(height == 0 || width == 0 || (stride >= width * 4 && bgra.size() >= stride * (height - 1) + width * 4),
          "BGRA input shorter than its rows");
  const ColorKernels& k = checked_kernels(level);
  // A 4 × 2 picture takes 8 luma bytes and 4 chroma bytes, 12 in all.
  out.resize(width * height * 3 / 2);
  if (width == 0 || height == 0) {
    out.clear();
    return;
  }
  std::uint8_t* luma_plane = out.data();
  std::uint8_t* chroma_plane = out.data() + width * height;
  for (std::size_t r = 0; r < height; r += 2) {
    const std::uint8_t* row0 = bgra.data() + r * stride;
    const std::uint8_t* row1 = row0 + stride;
    std::uint8_t* y0 = luma_plane + r * width;
    std::uint8_t* y1 = y0 + width;
    // Two luma rows share one chroma row of `width` bytes, so rows 4 and 5 write chroma row 2.
    std::uint8_t* uv = chroma_plane + (r / 2) * width;
    const std::size_t done = k.bgra_to_nv12_rows(row0, row1, y0, y1, uv, width);
    bgra_to_nv12_tail(row0, row1, y0, y1, uv, done, width);
  }
}

void bgra_to_nv12_rect(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                       PixelRect rect, std::span<std::uint8_t> nv12, SimdLevel level) {
  using namespace detail;
  require(width % 2 == 0 && height % 2 == 0, "NV12 needs even dimensions");
  require(height == 0 || width == 0 || (stride >= width * 4 && bgra.size() >= stride * (height - 1) + width * 4),
          "BGRA input shorter than its rows");
  require(nv12.size() >= width * height * 3 / 2, "NV12 output shorter than its planes");
  const ColorKernels& k = checked_kernels(level);
  // The blocks under the rectangle: its edges rounded outwards to even, then clipped.
  auto end = [](std::size_t start, std::size_t length, std::size_t limit) {
    // Both values are below `limit` past this line, so a huge length cannot overflow the sum.
    // Start 3 and length 2 cover columns 3 and 4 and end at (3 + 2 + 1) rounded down to even, 6.
    if (start >= limit || length >= limit) return limit;
    return std::min((start + length + 1) & ~std::size_t{1}, limit);
  };
  // Rounding the start down keeps each chroma mean over the same four pixels as in a whole
  // conversion. A start beyond the picture becomes `width`, which leaves an empty range.
  const std::size_t x0 = std::min(rect.x & ~std::size_t{1}, width);
  const std::size_t y0 = std::min(rect.y & ~std::size_t{1}, height);
  const std::size_t x1 = end(rect.x, rect.w, width);
  const std::size_t y1 = end(rect.y, rect.h, height);
  // The zero tests are needed on their own: width 0 at column 3 would round outwards to columns 2
  // to 4 and convert a block nobody asked for.
  if (rect.w == 0 || rect.h == 0 || x1 <= x0 || y1 <= y0) return;
  const std::size_t w = x1 - x0;
  std::uint8_t* luma_plane = nv12.data();
  std::uint8_t* chroma_plane = nv12.data() + width * height;
  for (std::size_t r = y0; r < y1; r += 2) {
    const std::uint8_t* row0 = bgra.data() + r * stride + x0 * 4;
    const std::uint8_t* row1 = row0 + stride;
    std::uint8_t* ya = luma_plane + r * width + x0;
    std::uint8_t* yb = ya + width;
    // `x0` is even, so this lands on a U byte and never between U and V.
    std::uint8_t* uv = chroma_plane + (r / 2) * width + x0;
    const std::size_t done = k.bgra_to_nv12_rows(row0, row1, ya, yb, uv, w);
    bgra_to_nv12_tail(row0, row1, ya, yb, uv, done, w);
  }
}

void nv12_to_bgra(std::span<const std::uint8_t> nv12, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out, SimdLevel level) {
  using namespace detail;
  // An empty picture returns before the size checks, so its stride and input do not matter.
  if (width == 0 || height == 0) {
    out.clear();
    return;
  }
  // An odd width still reads the V byte after the last column's U.
  require(stride >= width + (width & 1), "NV12 stride narrower than its rows");
  // Chroma rows round up: height 5 needs 5 + 3 = 8 full strides, the padding of the last row
  // included.
  require(nv12.size() >= stride * (height + (height + 1) / 2), "NV12 input shorter than its planes");
  const ColorKernels& k = checked_kernels(level);
  out.resize(width * height * 4);
  const std::uint8_t* chroma_plane = nv12.data() + stride * height;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* y = nv12.data() + r * stride;
    // Rows 2 and 3 both read chroma row 1; samples are repeated, not interpolated.
    const std::uint8_t* uv = chroma_plane + (r / 2) * stride;
    std::uint8_t* dst = out.data() + r * width * 4;
    const std::size_t done = k.nv12_row(y, uv, dst, width);
    nv12_tail(y, uv, dst, done, width);
  }
}

void i420_to_bgra(const I420View& in, std::size_t width, std::size_t height, std::vector<std::uint8_t>& out,
                  SimdLevel level) {
  using namespace detail;
  if (width == 0 || height == 0) {
    out.clear();
    return;
  }
  // Rounded up so that an odd last column or row has its own chroma sample: width 5 needs 3.
  const std::size_t cw = (width + 1) / 2;
  const std::size_t ch = (height + 1) / 2;
  // `height` is at least 1 here, so `height - 1` cannot wrap. Padding after a plane's last row is
  // not required.
  require(in.y_stride >= width && in.y.size() >= in.y_stride * (height - 1) + width, "I420 luma plane too short");
  require(in.u_stride >= cw && in.u.size() >= in.u_stride * (ch - 1) + cw, "I420 U plane too short");
  require(in.v_stride >= cw && in.v.size() >= in.v_stride * (ch - 1) + cw, "I420 V plane too short");
  const ColorKernels& k = checked_kernels(level);
  out.resize(width * height * 4);
  for (std::size_t r = 0; r < height; ++r) {
    // Each plane advances by its own stride, so the three may be padded differently.
    const std::uint8_t* y = in.y.data() + r * in.y_stride;
    const std::uint8_t* u = in.u.data() + (r / 2) * in.u_stride;
    const std::uint8_t* v = in.v.data() + (r / 2) * in.v_stride;
    std::uint8_t* dst = out.data() + r * width * 4;
    const std::size_t done = k.i420_row(y, u, v, dst, width);
    i420_tail(y, u, v, dst, done, width);
  }
}

void bgra_to_nv12(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out) {
  // The extra argument selects the overload that does the work, so this does not call itself.
  bgra_to_nv12(bgra, stride, width, height, out, detail::best_level());
}

void bgra_to_nv12_rect(std::span<const std::uint8_t> bgra, std::size_t stride, std::size_t width, std::size_t height,
                       PixelRect rect, std::span<std::uint8_t> nv12) {
  bgra_to_nv12_rect(bgra, stride, width, height, rect, nv12, detail::best_level());
}

void nv12_to_bgra(std::span<const std::uint8_t> nv12, std::size_t stride, std::size_t width, std::size_t height,
                  std::vector<std::uint8_t>& out) {
  nv12_to_bgra(nv12, stride, width, height, out, detail::best_level());
}

void i420_to_bgra(const I420View& in, std::size_t width, std::size_t height, std::vector<std::uint8_t>& out) {
  i420_to_bgra(in, width, height, out, detail::best_level());
}

}  // namespace tw::codec
