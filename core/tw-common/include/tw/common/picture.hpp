#pragma once
/// Pictures of the media path and the pool that recycles their storage, so that capture and
/// decode allocate nothing per frame once running.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tw::common {

/// How a picture's bytes are laid out.
enum class PixelFormat {
  /// Rows top to bottom, `width` × 4 bytes a row with no padding: blue, green, red, alpha 255.
  bgra,
  /// Tightly packed NV12 (even width and height): `width` × `height` luma bytes, then a row of
  /// interleaved U, V pairs for every two rows of pixels.
  nv12,
};

/// The bytes a picture of this size and format holds.
constexpr std::size_t picture_bytes(std::size_t width, std::size_t height, PixelFormat format) {
  return format == PixelFormat::nv12 ? width * height * 3 / 2 : width * height * 4;
}

/// A picture: BGRA unless `format` says otherwise.
struct Picture {
  std::vector<std::uint8_t> data;
  std::size_t width = 0;
  std::size_t height = 0;
  PixelFormat format = PixelFormat::bgra;
  /// The owner's mark of what the pixels hold (a capturer's grab number); 0 for a new picture.
  std::uint64_t serial = 0;
};

/// Pictures that come back to the pool when their last holder lets them go; holders on any
/// thread. A taken picture keeps the pixels and serial it had when it came back.
class PicturePool {
public:
  /// Keeps up to `keep` returned pictures; more are freed.
  explicit PicturePool(std::size_t keep = 4);

  /// A picture of this size and format that nobody else holds: a returned one when there is one
  /// (its pixels as they were, unless its size or format differed), else a new one with serial 0.
  std::shared_ptr<Picture> take(std::size_t width, std::size_t height, PixelFormat format = PixelFormat::bgra);

  /// Pictures waiting in the pool.
  std::size_t idle() const;

private:
  struct Shelf {
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Picture>> idle;
    std::size_t keep = 0;
  };
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace tw::common
