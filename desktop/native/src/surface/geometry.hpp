#pragma once
/// Where the surface lies and where its picture lies inside it, and how a pointer position over
/// the picture becomes a position on the remote monitor. All sizes are physical pixels.

#include <cstdint>
#include <optional>

#include "tw/session/protocol/messages.hpp"

namespace tw::shell {

/// A rectangle in physical pixels.
struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t w = 0;
  std::int32_t h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

/// The ratio the page's CSS pixels are multiplied by: `dpr` when it is above 0, else 1 (also for
/// a value that is not a number).
double effective_ratio(double dpr);

/// `css` × `ratio` rounded half away from zero, saturated to the i32 range; not-a-number gives 0.
std::int32_t to_physical(double css, double ratio);

/// The page's placeholder rectangle (CSS pixels relative to the main window's client area) in
/// physical pixels.
PixelRect physical_rect(double x, double y, double w, double h, double dpr);

/// Where the picture is drawn in a client area: 1:1 in the top-left corner, or scaled to fit and
/// centred with its aspect kept. Empty when the picture or the client area is.
PixelRect fit_rect(std::uint32_t picture_w, std::uint32_t picture_h, std::int32_t client_w, std::int32_t client_h,
                   bool fit);

/// The remote position of a pointer at client pixel (x, y): 0..65535 from the picture's first to
/// its last column and row. None outside the drawn picture.
std::optional<session::InputEvent::MouseMove> picture_position(PixelRect dest, std::int32_t x, std::int32_t y);

}  // namespace tw::shell
