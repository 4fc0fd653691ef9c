#pragma once
/// A picture that carries the time it was drawn: 64 bits of a monotonic clock reading as black
/// and white blocks, with an inverted copy to tell a clean reading from a torn or blurred one.
/// The harness draws it on the host's display; the viewer reads it back from decoded pictures to
/// measure how old a picture is when it reaches the screen.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tw/common/result.hpp"

namespace tw::harness {

/// Block size in pixels, and the pattern's extent at the top-left of the screen.
inline constexpr int kBlock = 24;
inline constexpr int kColumns = 16;
inline constexpr int kPatternWidth = kColumns * kBlock;  // 384
inline constexpr int kPatternHeight = 8 * kBlock;        // 192: 4 rows of bits, 4 of their inverse

/// Microseconds of the steady clock (the same clock in every process of this machine).
std::uint64_t now_us();

/// Whether pixel (x, y) of the pattern for `value` is white.
bool pattern_bit_white(std::uint64_t value, int x, int y);

/// Reads the value from a BGRA picture (rows `stride` bytes apart); none when the picture is
/// smaller than the pattern or a block does not agree with its inverse.
std::optional<std::uint64_t> read_pattern(std::span<const std::uint8_t> bgra, std::size_t width, std::size_t height,
                                          std::size_t stride);

/// Draws the current time on an X display's root window every `interval`, on a thread of its
/// own, until destroyed.
class PatternDrawer {
public:
  static Result<std::unique_ptr<PatternDrawer>> start(const std::string& display, std::chrono::microseconds interval);
  /// Draws the current time with the pattern's top edge at row `top`, at random moments
  /// `min_gap` to `max_gap` apart: events that fall anywhere in the capture cycle, each held on
  /// the screen until the next.
  static Result<std::unique_ptr<PatternDrawer>> start_events(const std::string& display, int top,
                                                             std::chrono::microseconds min_gap,
                                                             std::chrono::microseconds max_gap);
  ~PatternDrawer();
  PatternDrawer(const PatternDrawer&) = delete;
  PatternDrawer& operator=(const PatternDrawer&) = delete;

  struct Impl;
  explicit PatternDrawer(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::harness
