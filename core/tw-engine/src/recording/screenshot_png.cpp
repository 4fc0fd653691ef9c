/*
 * Checks a BGRA buffer against its dimensions, reorders it into an opaque RGBA copy and has libpng
 * encode that to a stdio stream, reporting the first failure among encoding, flushing and closing.
 */
#include <png.h>
#include <stdio.h>

#include <cerrno>
#include <vector>

#include "recording/recording_commands.hpp"
#include "tw/common/os_error.hpp"

namespace tw::engine {

Result<void> write_screenshot_png(const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> bgra) {
  // Widened before multiplying, since 70000 x 70000 pixels would already wrap 32 bits.
  const std::size_t pixels = std::size_t(width) * height;
  if (width == 0 || height == 0 || bgra.size() != pixels * 4)
    return fail("the picture's size does not match its bytes");
  std::vector<std::uint8_t> rgba(pixels * 4);
  for (std::size_t i = 0; i < pixels * 4; i += 4) {
    rgba[i] = bgra[i + 2];
    rgba[i + 1] = bgra[i + 1];
    rgba[i + 2] = bgra[i];
    rgba[i + 3] = 0xFF;
  }
  // The file is opened here rather than by the encoder, so that its failure carries the system's text.
  FILE* file = ::fopen(path.c_str(), "wbe");
  if (!file) return std::unexpected(common::os_error(errno));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  // A row stride of 0 tells libpng that the rows are packed without padding, as the copy above is.
  const bool written = png_image_write_to_stdio(&image, file, 0, rgba.data(), 0, nullptr) != 0;
  const std::string encoder_text = image.message;
  png_image_free(&image);
  const int flushed = ::fflush(file);
  // Saved at once because fclose may overwrite errno; the stream is closed before any result is
  // examined, so every failure path releases it.
  const int flush_errno = errno;
  const int closed = ::fclose(file);
  const int close_errno = errno;
  if (!written) return fail(encoder_text);
  if (flushed != 0) return std::unexpected(common::os_error(flush_errno));
  if (closed != 0) return std::unexpected(common::os_error(close_errno));
  return {};
}

}  // namespace tw::engine
