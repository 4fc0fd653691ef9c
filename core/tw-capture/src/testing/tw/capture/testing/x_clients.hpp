#pragma once
/// Small X clients for tests: a window showing a known pattern, a recorder of the input that
/// reaches a window, and a plain read of the root window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tw/common/result.hpp"

namespace tw::capture::testing {

/// The pattern's colour at desktop pixel (x, y) as 0xAARRGGBB with alpha 0xFF; every pixel of a
/// 4096 x 4096 desktop has its own colour, so any offset or swap shows.
std::uint32_t pattern_pixel(int x, int y);

/// The BGRA pixel at (x, y) of a packed picture `width` pixels wide, as 0xAARRGGBB.
std::uint32_t bgra_at(std::span<const std::uint8_t> pixels, std::uint32_t width, int x, int y);

/// An override-redirect window at (x, y) of size (width, height) whose background is the pattern
/// at desktop coordinates (or one solid colour), so the server repaints it by itself.
class PatternWindow {
public:
  static Result<PatternWindow> show(const std::string& display, int x, int y, std::uint32_t width,
                                    std::uint32_t height);
  static Result<PatternWindow> show_solid(const std::string& display, int x, int y, std::uint32_t width,
                                          std::uint32_t height, std::uint32_t rgb);
  PatternWindow(PatternWindow&&) noexcept;
  ~PatternWindow();
  /// Repaints with a solid colour (a change of the screen).
  void fill(std::uint32_t rgb);

  struct Impl;
  explicit PatternWindow(std::unique_ptr<Impl> impl);

private:
  std::unique_ptr<Impl> impl_;
};

/// One event a recorder window received.
struct InputRecord {
  enum class Kind { key_press, key_release, button_press, button_release, motion };
  Kind kind = Kind::motion;
  unsigned code = 0;         ///< X key code or button number
  unsigned long keysym = 0;  ///< key events: the key code's first keysym when received
  int x_root = 0;
  int y_root = 0;
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

/// A window over the whole screen that has the keyboard focus and records what it receives.
class InputRecorder {
public:
  static Result<InputRecorder> start(const std::string& display);
  InputRecorder(InputRecorder&&) noexcept;
  ~InputRecorder();
  /// The next event other than motion, or none by the deadline.
  std::optional<InputRecord> next(std::chrono::milliseconds wait = std::chrono::milliseconds(3000));
  /// Every event other than motion that arrives until `quiet` passes without one.
  std::vector<InputRecord> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(300));
  /// The pointer's position in desktop pixels.
  std::pair<int, int> pointer();

private:
  struct Impl;
  explicit InputRecorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// The root window's pixels of a rectangle as a plain client sees them (0xAARRGGBB per pixel).
Result<std::vector<std::uint32_t>> read_root(const std::string& display, int x, int y, std::uint32_t width,
                                             std::uint32_t height);

/// Whether some client owns the named selection (for example "_NET_WM_CM_S0").
bool selection_has_owner(const std::string& display, const std::string& selection);

/// The longest auto-repeat delay and interval the server takes, in milliseconds (a 16-bit field).
inline constexpr unsigned kLongestRepeatMs = 0xFFFF;

/// Puts the server's key auto-repeat off by `kLongestRepeatMs` (65.5 s): no key repeats on its
/// own while a test holds it, and a press of a key already down is still a repeat, as from a
/// keyboard.
Result<void> delay_auto_repeat(const std::string& display);

}  // namespace tw::capture::testing
