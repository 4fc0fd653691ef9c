#pragma once
// Reads a rectangle of a drawable as packed BGRA with opaque alpha, through MIT-SHM or through
// plain image requests.

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tw/capture/capturer.hpp"

namespace tw::capture::x11 {

class PixelReader {
public:
  virtual ~PixelReader() = default;
  /// Fetches width x height pixels at (x, y) of `source` from the server, kept until the next
  /// fetch. Returns 0 or the X error code of the request.
  virtual int fetch(Drawable source, int x, int y) = 0;
  /// Converts a rectangle of the last fetched pixels into the same place of `dst` (width * 4
  /// bytes a row); the rectangle lies inside width x height.
  void convert(std::uint8_t* dst, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) const;
  /// Brings the tightly packed NV12 picture `nv12` of `width` x `height` (even, at most the
  /// reader's size) up to date with the last fetched pixels under a rectangle: the 2 x 2 blocks
  /// it touches are converted straight from the fetched image, everything else is left alone.
  void convert_nv12(std::span<std::uint8_t> nv12, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                    std::uint32_t y, std::uint32_t w, std::uint32_t h);
  /// `fetch` and the conversion of every pixel.
  int read(Drawable source, int x, int y, std::uint8_t* dst) {
    const int code = fetch(source, x, y);
    if (code == 0) convert(dst, 0, 0, width_, height_);
    return code;
  }
  /// The request's name for failure texts and timing lines.
  virtual const char* call() const = 0;
  /// The tier's tag in timing lines.
  virtual const char* tag() const = 0;
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

protected:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  XImage* image_ = nullptr;  ///< the last fetched pixels
  unsigned long red_mask_ = 0, green_mask_ = 0, blue_mask_ = 0;

private:
  std::vector<std::uint8_t> bgra_;  ///< NV12 from layouts other than 32-bit BGRX goes through here
};

/// A reader of the given size for drawables of the screen's default depth. `tier` must be
/// shared_memory or get_image. Errors carry the failing call's text.
Result<std::unique_ptr<PixelReader>> open_pixel_reader(Display* dpy, int screen, CaptureTier tier, std::uint32_t width,
                                                       std::uint32_t height);

/// Whether the server can share memory with this process (MIT-SHM present and attachable).
bool shared_memory_usable(Display* dpy);

}  // namespace tw::capture::x11
