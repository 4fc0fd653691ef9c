#pragma once
// Pictures scaled once per picture off the main thread, so that painting a fitted picture is a
// plain copy.

#include <cstdint>
#include <memory>

#include "tw/common/picture.hpp"

namespace tw::shell {

/// `source` (BGRA) scaled to `width` x `height` with bilinear filtering, the edges padded rather
/// than blended with nothing, into a picture of `pool`; alpha stays 255. Null when a size is
/// not positive.
std::shared_ptr<const common::Picture> scaled_picture(const common::Picture& source, std::int32_t width,
                                                      std::int32_t height, common::PicturePool& pool);

}  // namespace tw::shell
