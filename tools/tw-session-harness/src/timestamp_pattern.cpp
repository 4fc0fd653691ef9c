/*
 * Paints the current steady-clock time in microseconds onto an X root window as a grid of black
 * and white blocks, and reads such a grid back out of a captured image. Drawing and reading share
 * one bit layout, so subtracting a decoded value from a later now_us() gives the age of the
 * picture. Both ways of starting a drawer feed one drawing thread and differ only in the function
 * that picks the next draw time. That thread alone uses the display connection until the
 * destructor has stopped and joined it.
 */
#include "tw/harness/timestamp_pattern.hpp"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

namespace tw::harness {

// The steady clock's epoch is arbitrary, so a value only has meaning against another reading of
// the same clock, not as a date.
std::uint64_t now_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

namespace {

// Bit i of the value lives in block (i % 16, i / 16); rows 4..7 hold the inverse of rows 0..3.
bool block_white(std::uint64_t value, int column, int row) {
  // Bit 18, for example, is drawn at column 2 of row 1, and its inverse at column 2 of row 5.
  const int bit = (row % 4) * kColumns + column;
  const bool one = ((value >> bit) & 1) != 0;
  return row < 4 ? one : !one;
}

}  // namespace

bool pattern_bit_white(std::uint64_t value, int x, int y) { return block_white(value, x / kBlock, y / kBlock); }

// The pattern must start at the first pixel of `bgra`; for one drawn lower down, pass a span that
// begins at that row. `stride` is in bytes, and the span must cover every sampled row. A larger
// image is fine, as the rest is ignored.
std::optional<std::uint64_t> read_pattern(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                                          std::size_t stride) {
  if (width < static_cast<std::size_t>(kPatternWidth) || height < static_cast<std::size_t>(kPatternHeight)) {
    return std::nullopt;
  }
  auto white = [&](int column, int row) -> std::optional<bool> {
    // The block's centre, averaged over a few pixels away from the edges the codec smears.
    int sum = 0;
    int n = 0;
    for (int dy = -3; dy <= 3; dy += 3) {
      for (int dx = -3; dx <= 3; dx += 3) {
        const std::size_t x = static_cast<std::size_t>(column * kBlock + kBlock / 2 + dx);
        const std::size_t y = static_cast<std::size_t>(row * kBlock + kBlock / 2 + dy);
        const std::uint8_t* p = bgra.data() + y * stride + x * 4;
        // Green counts double as a cheap brightness, and the fourth byte is ignored. Pure green
        // gives 510 / 4 = 127, which is grey below.
        sum += (p[0] + 2 * p[1] + p[2]) / 4;
        ++n;
      }
    }
    const int level = sum / n;
    if (level > 160) return true;
    if (level < 96) return false;
    return std::nullopt;  // grey: caught mid-change or smeared
  };
  std::uint64_t value = 0;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      auto bit = white(column, row);
      auto inverse = white(column, row + 4);
      // Demanding opposite colours keeps a plain area from decoding: an all-black image would
      // otherwise read as 0. It also rejects a picture whose upper half shows one time and lower
      // half another, since any bit that differs makes its pair equal.
      if (!bit || !inverse || *bit == *inverse) return std::nullopt;
      // The one must be 64 bits wide, because the shift reaches 63.
      if (*bit) value |= std::uint64_t{1} << (row * kColumns + column);
    }
  }
  return value;
}

struct PatternDrawer::Impl {
  Display* display = nullptr;
  std::atomic<bool> stop{false};
  std::thread thread;
};

namespace {

using DrawClock = std::chrono::steady_clock;

// Draws the time with the pattern's top edge at row `top`, then sleeps until `next_draw` says.
Result<std::unique_ptr<PatternDrawer>> start_drawing(
    const std::string& display_name, int top, std::function<DrawClock::time_point(DrawClock::time_point)> next_draw) {
  auto impl = std::make_unique<PatternDrawer::Impl>();
  impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl->display) return fail("cannot open display " + display_name);
  // The heap address stays the same when the unique_ptr moves into the PatternDrawer, so the
  // thread can keep this raw pointer.
  PatternDrawer::Impl* p = impl.get();
  p->thread = std::thread([p, top, next_draw = std::move(next_draw)] {
    Display* d = p->display;
    const Window root = DefaultRootWindow(d);
    GC white = XCreateGC(d, root, 0, nullptr);
    GC black = XCreateGC(d, root, 0, nullptr);
    XSetForeground(d, white, WhitePixel(d, DefaultScreen(d)));
    XSetForeground(d, black, BlackPixel(d, DefaultScreen(d)));
    // Without this mode, drawing on the root is clipped wherever child windows cover it.
    XSetSubwindowMode(d, white, IncludeInferiors);
    XSetSubwindowMode(d, black, IncludeInferiors);
    auto next = DrawClock::now();
    while (!p->stop.load()) {
      // Read once per drawing, so that all blocks encode the same time.
      const std::uint64_t value = now_us();
      for (int row = 0; row < 8; ++row) {
        for (int column = 0; column < kColumns; ++column) {
          XFillRectangle(d, root, block_white(value, column, row) ? white : black, column * kBlock, top + row * kBlock,
                         kBlock, kBlock);
        }
      }
      // Sends the buffered requests and waits until the server has handled them, so the pattern
      // doesn't linger in Xlib's queue during the sleep.
      XSync(d, False);
      next = next_draw(next);
      // In short steps, so that destruction is not held up by a long gap.
      while (!p->stop.load() && DrawClock::now() < next)
        std::this_thread::sleep_until(std::min(next, DrawClock::now() + std::chrono::milliseconds(20)));
    }
    XFreeGC(d, white);
    XFreeGC(d, black);
  });
  return std::make_unique<PatternDrawer>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<PatternDrawer>> PatternDrawer::start(const std::string& display_name,
                                                            std::chrono::microseconds interval) {
  return start_drawing(display_name, 0, [interval](DrawClock::time_point next) {
    next += interval;
    // Deadlines advance from the previous one, so small delays don't add up. After an overrun the
    // missed draws are dropped: with a 16 ms interval, a deadline of 100 and a draw ending at 130,
    // the next is due at 130, not 116.
    return std::max(next, DrawClock::now());
  });
}

Result<std::unique_ptr<PatternDrawer>> PatternDrawer::start_events(const std::string& display_name, int top,
                                                                   std::chrono::microseconds min_gap,
                                                                   std::chrono::microseconds max_gap) {
  // Shared because std::function needs a copyable callable; the copies then also advance one
  // generator.
  auto random = std::make_shared<std::mt19937_64>(std::random_device{}());
  return start_drawing(display_name, top, [random, min_gap, max_gap](DrawClock::time_point) {
    // The distribution requires its lower bound not to exceed the upper, so a `max_gap` below
    // `min_gap` yields a constant `min_gap`.
    std::uniform_int_distribution<std::int64_t> gap(min_gap.count(), std::max(min_gap, max_gap).count());
    return DrawClock::now() + std::chrono::microseconds(gap(*random));
  });
}

PatternDrawer::PatternDrawer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters: the thread frees its graphics contexts through the display on its way out, so
// the connection may close only after the join.
PatternDrawer::~PatternDrawer() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->display) XCloseDisplay(impl_->display);
}

}  // namespace tw::harness
