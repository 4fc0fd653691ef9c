/*
 * Builds one-line diagnostics for frames, placements and paints, and appends a line to a file when
 * the environment names one. The builders only return text and touch no file, so a caller passes
 * their result to surface_debug_log. Numbers go through shortest or whole where they are floating
 * point, which keeps the output independent of the locale.
 */
#include "surface/debug_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

namespace tw::shell {
namespace {

// The shortest text that reads back as the same double: 1.5 gives "1.5" and 2.0 gives "2". The
// buffer has ample room for the longest such form.
std::string shortest(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// A CSS value rounded to a whole number, written without a decimal point.
std::string whole(double v) {
  // Values that are not finite are written as to_chars names them, such as "nan" or "inf".
  if (std::isnan(v) || std::isinf(v)) return shortest(v);
  return shortest(std::round(v) + 0.0);  // + 0.0 turns -0 into 0
}

}  // namespace

std::vector<std::uint8_t> sample_bgr(std::span<const std::uint8_t> pixels) {
  std::vector<std::uint8_t> out;
  out.reserve(48);
  // At least 1, so a buffer of exactly three bytes still yields its one pixel; an empty one fails
  // the bounds test below and yields nothing.
  const std::size_t px = std::max<std::size_t>(pixels.size() / 4, 1);
  for (std::size_t i = 0; i < 16; ++i) {
    // Multiplying before dividing spreads the samples: with 32 pixels the step is 2 pixels, giving
    // offsets 0, 8, 16 up to 120. With 4 pixels each is taken four times, so the result keeps its
    // 48 bytes.
    const std::size_t offset = 4 * (i * px / 16);
    if (offset + 3 > pixels.size()) continue;
    out.insert(out.end(), pixels.begin() + std::ptrdiff_t(offset), pixels.begin() + std::ptrdiff_t(offset + 3));
  }
  return out;
}

std::string frame_debug_line(std::uint64_t number, std::uint64_t width, std::uint64_t height,
                             std::span<const std::uint8_t> pixels) {
  std::string line = "frame #" + std::to_string(number) + " " + std::to_string(width) + "x" + std::to_string(height) +
                     " bytes=" + std::to_string(pixels.size()) + " sample(bgr)=[";
  bool first = true;
  for (std::uint8_t b : sample_bgr(pixels)) {
    if (!first) line += ", ";
    first = false;
    line += std::to_string(b);
  }
  line += "]";
  return line;
}

std::string place_debug_line(std::string_view session, double x, double y, double w, double h, double ratio,
                             std::int64_t window, std::int64_t parent) {
  std::string line = "place session=";
  line.append(session);
  // Only the rectangle is rounded: an x of 10.6 is written as 11, while a ratio of 1.25 stays
  // 1.25.
  line += " css=(" + whole(x) + "," + whole(y) + "," + whole(w) + "," + whole(h) + ") dpr=" + shortest(ratio) +
          " hwnd=" + std::to_string(window) + " parent=" + std::to_string(parent);
  return line;
}

std::string paint_debug_line(std::int32_t client_w, std::int32_t client_h, PixelRect dest, std::uint32_t picture_w,
                             std::uint32_t picture_h, std::int64_t rows_drawn) {
  return "paint client=" + std::to_string(client_w) + "x" + std::to_string(client_h) + " dest=(" +
         std::to_string(dest.x) + "," + std::to_string(dest.y) + "," + std::to_string(dest.w) + "," +
         std::to_string(dest.h) + ") frame=" + std::to_string(picture_w) + "x" + std::to_string(picture_h) +
         " StretchDIBits=" + std::to_string(rows_drawn);
}

void surface_debug_log(const Env& env, std::string_view line) {
  const auto path = env("TW_SURFACE_DEBUG");
  // An empty value counts as unset.
  if (!path || path->empty()) return;
  // One open and close per line: lines are rare (throttled) and the file may be removed or read
  // by someone else at any time.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The line feed is joined on first so that the whole line goes out in a single appending write.
  std::string out(line);
  out += '\n';
  (void)!::write(fd, out.data(), out.size());
  ::close(fd);
}

}  // namespace tw::shell
