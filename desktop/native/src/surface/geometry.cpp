/*
 * Converts page rectangles to physical pixels, places a picture inside the client area and maps
 * pointer positions back onto the picture. The rectangle from fit_rect is what picture_position
 * expects as dest, so both must describe the same drawing. Results are clamped to their integer
 * type instead of wrapping.
 */
#include "surface/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tw::shell {
namespace {

// Not-a-number is tested first because clamp would let it through, and converting it or an
// out-of-range double to an integer is undefined.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

// 0 at the first pixel, 65535 at the last; a one-pixel extent always maps to 0.
std::uint16_t scale_offset(std::int32_t offset, std::int32_t extent) {
  const double v = std::round(double(offset) * 65535.0 / double(std::max(extent - 1, 1)));
  return static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
}

}  // namespace

double effective_ratio(double dpr) { return dpr > 0 ? dpr : 1.0; }

std::int32_t to_physical(double css, double ratio) { return saturate(std::round(css * ratio)); }

PixelRect physical_rect(double x, double y, double w, double h, double dpr) {
  const double r = effective_ratio(dpr);
  return {to_physical(x, r), to_physical(y, r), to_physical(w, r), to_physical(h, r)};
}

PixelRect fit_rect(std::uint32_t picture_w, std::uint32_t picture_h, std::int32_t client_w, std::int32_t client_h,
                   bool fit) {
  if (picture_w == 0 || picture_h == 0 || client_w <= 0 || client_h <= 0) return {};
  if (!fit) return {0, 0, saturate(picture_w), saturate(picture_h)};
  // The smaller ratio makes both sides fit: 1600x900 in 800x600 gives 0.5, so 800x450 at (0, 75).
  // A very thin picture can round to a zero side, which picture_position then refuses.
  const double s = std::min(double(client_w) / double(picture_w), double(client_h) / double(picture_h));
  const std::int32_t w = saturate(std::round(double(picture_w) * s));
  const std::int32_t h = saturate(std::round(double(picture_h) * s));
  return {(client_w - w) / 2, (client_h - h) / 2, w, h};
}

std::optional<session::InputEvent::MouseMove> picture_position(PixelRect dest, std::int32_t x, std::int32_t y) {
  if (dest.w <= 0 || dest.h <= 0) return std::nullopt;
  // 64-bit sums: a rectangle near the i32 limits must not wrap.
  const std::int64_t right = std::int64_t(dest.x) + dest.w, bottom = std::int64_t(dest.y) + dest.h;
  // Right and bottom are exclusive. Passing this test also keeps the subtractions below within 0
  // to the extent minus 1: for a width of 800 at x 0, pixel 799 maps to 65535 and pixel 400 to
  // 32809.
  if (x < dest.x || x >= right || y < dest.y || y >= bottom) return std::nullopt;
  return session::InputEvent::MouseMove{scale_offset(x - dest.x, dest.w), scale_offset(y - dest.y, dest.h)};
}

}  // namespace tw::shell
