/*
 * Resamples a 4-byte-per-pixel picture with pixman into one taken from the caller's pool.
 * `SurfaceState::on_frame` calls it under its scale lock; on null, `paint` hands the window the
 * unscaled picture instead.
 */
#include "surface/scale.hpp"

#include <pixman.h>

namespace tw::shell {

std::shared_ptr<const common::Picture> scaled_picture(const common::Picture& source, std::int32_t width,
                                                      std::int32_t height, common::PicturePool& pool) {
  // Pixman gets a bare pointer and trusts the stride, so the buffer must hold every row: 640 x 480
  // needs at least 1228800 bytes.
  if (width <= 0 || height <= 0 || source.width == 0 || source.height == 0 ||
      source.data.size() < source.width * source.height * 4)
    return nullptr;
  auto out = pool.take(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
  // The same filter and edge rule the toolkit's drawing uses for a scaled picture; the source is
  // only read.
  pixman_image_t* from =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(source.width), static_cast<int>(source.height),
                               reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(source.data.data())),
                               static_cast<int>(source.width * 4));
  pixman_image_t* to = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height,
                                                reinterpret_cast<std::uint32_t*>(out->data.data()), width * 4);
  if (from == nullptr || to == nullptr) {
    if (from != nullptr) pixman_image_unref(from);
    if (to != nullptr) pixman_image_unref(to);
    return nullptr;
  }
  pixman_transform_t scale;
  // The transform maps target pixels back to source pixels, hence source over target: 1920 wide
  // shown at 960 gives 2.0, two source pixels per step.
  pixman_transform_init_scale(&scale, pixman_double_to_fixed(double(source.width) / width),
                              pixman_double_to_fixed(double(source.height) / height));
  pixman_image_set_transform(from, &scale);
  pixman_image_set_filter(from, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  pixman_image_set_repeat(from, PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, from, nullptr, to, 0, 0, 0, 0, 0, 0, width, height);
  // This frees only pixman's wrappers; the pixels still belong to `source` and `out`.
  pixman_image_unref(from);
  pixman_image_unref(to);
  out->serial = source.serial;
  return out;
}

}  // namespace tw::shell
