/*
 * Copies a rectangle of an X drawable into client memory and converts it to BGRA or NV12. One
 * reader receives a new image with each request, while the other has the server write into a
 * single shared segment. A successful fetch leaves the pixels in image_, and the conversions work
 * from there, so one fetch can serve several partial conversions. The colour masks, taken when a
 * reader is built, decide between the direct 32-bit path and decoding pixel by pixel.
 */
#include "pixel_reader.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "tw/codec/color.hpp"
#include "tw/common/os_error.hpp"
#include "tw/x11support/x11_support.hpp"

namespace tw::capture::x11 {
namespace {

using tw::x11::ErrorTrap;
using tw::x11::x_failure;

// These masks with the least significant byte first put blue, green, red and padding in ascending
// addresses, which is BGRA order apart from the alpha value.
bool is_bgrx(const XImage* img, unsigned long red, unsigned long green, unsigned long blue) {
  return img->bits_per_pixel == 32 && red == 0xFF0000 && green == 0xFF00 && blue == 0xFF && img->byte_order == LSBFirst;
}

// A zero mask would give a shift as wide as the type, which C++ leaves undefined, hence the 0.
int mask_shift(unsigned long mask) { return mask == 0 ? 0 : std::countr_zero(mask); }
// Scales a channel of any width to 0..255, rounding to nearest. With mask 0xF800 the shift is 11
// and max is 31, so a value of 16 becomes (4080 + 15) / 31 = 132, and 31 becomes 255.
unsigned scale_channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  unsigned long v = (pixel & mask) >> mask_shift(mask);
  unsigned long max = mask >> mask_shift(mask);
  return static_cast<unsigned>((v * 255 + max / 2) / max);
}

// Images of pixmaps come back without colour masks, so the layout is taken from the screen's
// visual, which every drawable we read shares.
void take_masks(Display* dpy, int screen, unsigned long& red, unsigned long& green, unsigned long& blue) {
  Visual* v = DefaultVisual(dpy, screen);
  red = v->red_mask;
  green = v->green_mask;
  blue = v->blue_mask;
}

class GetImageReader final : public PixelReader {
public:
  GetImageReader(Display* dpy, int screen, std::uint32_t w, std::uint32_t h) : dpy_(dpy) {
    width_ = w;
    height_ = h;
    take_masks(dpy, screen, red_mask_, green_mask_, blue_mask_);
  }
  ~GetImageReader() override {
    if (image_ != nullptr) XDestroyImage(image_);
  }
  int fetch(Drawable source, int x, int y) override {
    // XGetImage allocates a new image each time, so the last one is released first. After a failed
    // request image_ is null and the conversions return without writing.
    if (image_ != nullptr) XDestroyImage(image_);
    ErrorTrap trap(dpy_, false);
    image_ = XGetImage(dpy_, source, x, y, width_, height_, AllPlanes, ZPixmap);
    // A null image with no trapped error still needs a nonzero code, because 0 means success to
    // callers.
    if (image_ == nullptr) return trap.code() != 0 ? trap.code() : BadImplementation;
    return 0;
  }
  const char* call() const override { return "XGetImage"; }
  const char* tag() const override { return "xgetimage"; }

private:
  Display* dpy_;
};

// Holds one image of fixed size whose pixels live in a System V segment mapped by both processes.
// open() must succeed before the first fetch.
class ShmReader final : public PixelReader {
public:
  ShmReader(Display* dpy, int screen, std::uint32_t w, std::uint32_t h) : dpy_(dpy) {
    width_ = w;
    height_ = h;
    take_masks(dpy, screen, red_mask_, green_mask_, blue_mask_);
  }
  ~ShmReader() override {
    // Set only once the server has accepted the attach. The sync lets the server process the
    // detach before the local mapping goes.
    if (attached_) {
      XShmDetach(dpy_, &info_);
      XSync(dpy_, False);
    }
    if (image_ != nullptr) {
      // The pixels belong to the segment, not the heap, so the image gives up its pointer first
      // and shmdt releases them below.
      image_->data = nullptr;
      XDestroyImage(image_);
    }
    if (info_.shmaddr != nullptr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
  }

  // Creates the image without data first, because its bytes_per_line, padding included, determines
  // the segment's size. After a failure the destructor releases whatever was set up so far.
  Result<void> open(int screen) {
    image_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, nullptr, &info_,
                             width_, height_);
    if (image_ == nullptr) return fail("XShmCreateImage failed");
    info_.shmid = shmget(IPC_PRIVATE, std::size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
    if (info_.shmid < 0) return std::unexpected(common::os_error(errno, "shmget"));
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) {
      // Saved before shmctl, which may overwrite errno.
      int e = errno;
      shmctl(info_.shmid, IPC_RMID, nullptr);
      return std::unexpected(common::os_error(e, "shmat"));
    }
    info_.readOnly = False;
    ErrorTrap trap(dpy_);
    XShmAttach(dpy_, &info_);
    // The attach request has no reply of its own, so a refusal shows only after a sync. This also
    // gets the server attached before the segment is marked for removal.
    int code = trap.sync();
    // Marked for removal now: the segment goes away with the last detach, even after a crash.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    if (code != 0) return fail(x_failure(dpy_, "XShmAttach", code));
    attached_ = true;
    return {};
  }

  int fetch(Drawable source, int x, int y) override {
    ErrorTrap trap(dpy_, false);
    if (!XShmGetImage(dpy_, source, image_, x, y, AllPlanes)) {
      return trap.code() != 0 ? trap.code() : BadImplementation;
    }
    return trap.code();
  }
  const char* call() const override { return "XShmGetImage"; }
  const char* tag() const override { return "shm"; }

private:
  Display* dpy_;
  XShmSegmentInfo info_{};
  bool attached_ = false;
};

}  // namespace

// Into packed BGRA with alpha 255: one pass for the common 32-bit layout, per-pixel decoding for
// anything else.
void PixelReader::convert(std::uint8_t* dst, std::uint32_t x0, std::uint32_t y0, std::uint32_t w,
                          std::uint32_t h) const {
  XImage* img = image_;
  if (img == nullptr) return;
  if (is_bgrx(img, red_mask_, green_mask_, blue_mask_)) {
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
      // Source rows advance by the server's stride and output rows by width_ * 4, both offset by
      // x0, so the rectangle keeps its place. At width 1920, pixel (1600, 1000) lands at byte 1000
      // * 7680 + 6400 = 7,686,400.
      const auto* src = reinterpret_cast<const std::uint32_t*>(img->data + std::size_t(y) * img->bytes_per_line) + x0;
      auto* out = reinterpret_cast<std::uint32_t*>(dst + std::size_t(y) * width_ * 4) + x0;
      for (std::uint32_t x = 0; x < w; ++x) out[x] = src[x] | 0xFF000000u;
    }
    return;
  }
  for (std::uint32_t y = y0; y < y0 + h; ++y) {
    std::uint8_t* out = dst + std::size_t(y) * width_ * 4;
    for (std::uint32_t x = x0; x < x0 + w; ++x) {
      // XGetPixel deals with the image's depth and byte order, leaving only the masks to apply.
      unsigned long p = XGetPixel(img, static_cast<int>(x), static_cast<int>(y));
      out[4 * x + 0] = static_cast<std::uint8_t>(scale_channel(p, blue_mask_));
      out[4 * x + 1] = static_cast<std::uint8_t>(scale_channel(p, green_mask_));
      out[4 * x + 2] = static_cast<std::uint8_t>(scale_channel(p, red_mask_));
      out[4 * x + 3] = 0xFF;
    }
  }
}

void PixelReader::convert_nv12(std::span<std::uint8_t> nv12, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                               std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  XImage* img = image_;
  if (img == nullptr || width > width_ || height > height_) return;
  const codec::PixelRect rect{x, y, w, h};
  if (is_bgrx(img, red_mask_, green_mask_, blue_mask_)) {
    // The alpha byte of BGRX is padding, which the converter never reads.
    const std::span<const std::uint8_t> pixels(reinterpret_cast<const std::uint8_t*>(img->data),
                                               std::size_t(img->bytes_per_line) * height_);
    codec::bgra_to_nv12_rect(pixels, std::size_t(img->bytes_per_line), width, height, rect, nv12);
    return;
  }
  // Any other layout is decoded to BGRA first, over the blocks the rectangle touches.
  if (x >= width || y >= height || w == 0 || h == 0) return;
  // Sized for the whole reader so that convert() can keep the same coordinates. Only the touched
  // blocks are refreshed, and pixels elsewhere may date from earlier fetches.
  bgra_.resize(std::size_t(width_) * height_ * 4);
  // Each 2 x 2 block shares one chroma sample, so the rectangle grows outwards to even edges: x =
  // 5 with w = 4 becomes 4 up to 10. The ends are summed in 64 bits to avoid wrapping and capped
  // at the picture's size.
  const std::uint32_t x0 = x & ~1u, y0 = y & ~1u;
  const std::uint32_t x1 = std::min<std::uint64_t>((std::uint64_t{x} + w + 1) & ~std::uint64_t{1}, width);
  const std::uint32_t y1 = std::min<std::uint64_t>((std::uint64_t{y} + h + 1) & ~std::uint64_t{1}, height);
  convert(bgra_.data(), x0, y0, x1 - x0, y1 - y0);
  codec::bgra_to_nv12_rect(bgra_, std::size_t(width_) * 4, width, height, rect, nv12);
}

Result<std::unique_ptr<PixelReader>> open_pixel_reader(Display* dpy, int screen, CaptureTier tier, std::uint32_t width,
                                                       std::uint32_t height) {
  // Every other tier takes the shared-memory path without falling back, so the caller has to
  // resolve automatic beforehand.
  if (tier == CaptureTier::get_image) return std::make_unique<GetImageReader>(dpy, screen, width, height);
  if (!XShmQueryExtension(dpy)) return fail("MIT-SHM: the X server has no shared-memory extension");
  auto reader = std::make_unique<ShmReader>(dpy, screen, width, height);
  if (auto r = reader->open(screen); !r) return std::unexpected(r.error());
  return reader;
}

// Opens a real 1 x 1 reader and drops it again, since a server can offer the extension and still
// refuse the attach, as a remote one would.
bool shared_memory_usable(Display* dpy) {
  int screen = DefaultScreen(dpy);
  return open_pixel_reader(dpy, screen, CaptureTier::shared_memory, 1, 1).has_value();
}

}  // namespace tw::capture::x11
