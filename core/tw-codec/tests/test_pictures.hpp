#pragma once
// Synthetic moving pictures for codec tests and benchmarks: a desktop-like scene with a gradient
// background, a sliding window of fine text-like detail and a moving solid block.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::codec::testing {

inline std::vector<std::uint8_t> moving_picture(std::size_t w, std::size_t h, int t, std::size_t stride = 0) {
  if (stride == 0) stride = w * 4;
  std::vector<std::uint8_t> px(stride * h, 0);
  const std::size_t bx = (static_cast<std::size_t>(t) * 7) % (w > 64 ? w - 64 : 1);
  const std::size_t by = (static_cast<std::size_t>(t) * 3) % (h > 48 ? h - 48 : 1);
  for (std::size_t y = 0; y < h; ++y) {
    std::uint8_t* row = px.data() + y * stride;
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = row + x * 4;
      int b = static_cast<int>((x * 255) / (w ? w : 1));
      int g = static_cast<int>((y * 255) / (h ? h : 1));
      int r = 128 + static_cast<int>(60 * std::sin((x + y + 4.0 * t) / 40.0));
      // Text-like strokes scrolling upwards in the left half.
      if (x < w / 2 && ((y + static_cast<std::size_t>(2 * t)) % 12) < 7) {
        const std::size_t cx = x / 6, cy = (y + static_cast<std::size_t>(2 * t)) / 12;
        if (((cx * 2654435761u) ^ (cy * 40503u) ^ (x % 6 * 31)) % 5 < 2) b = g = r = 30;
      }
      if (x >= bx && x < bx + 64 && y >= by && y < by + 48) {
        b = 200;
        g = 60;
        r = 20;
      }
      p[0] = static_cast<std::uint8_t>(b);
      p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(r);
      p[3] = 255;
    }
  }
  return px;
}

// Peak signal-to-noise ratio over the colour bytes of two tightly packed BGRA pictures of the
// same width; `b` may have more rows than `a` (only `a`'s rows are compared).
inline double psnr_bgra(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
    ++n;
  }
  if (n == 0) return 0;
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / n));
}

}  // namespace tw::codec::testing
