#pragma once
/// Local injection of a remote viewer's pointer, keyboard and text input.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::input {

/// The buttons a viewer can press, numbered as in input events.
enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2, x1 = 3, x2 = 4 };

/// A rectangle of the desktop in pixels; a width of 0 means the whole desktop.
struct PointerRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// One injector is shared by every hosted session; it locks inside and remembers the keys and
/// buttons it pressed so that a session can release them all when it ends.
class InputInjector {
public:
  virtual ~InputInjector() = default;

  /// Moves the pointer to (x, y) across `rect`: 0 is its first pixel, 65535 its last. Each call
  /// names its own rectangle, so sessions sharing the injector never split a move; the event is
  /// sent without waiting for an answer from the display.
  virtual Result<void> move_pointer(const PointerRect& rect, std::uint16_t x, std::uint16_t y) = 0;
  virtual Result<void> button(MouseButton button, bool down) = 0;
  /// Wheel turns in units of 1/120 notch (positive dy away from the user, positive dx right);
  /// partial notches add up across calls.
  virtual Result<void> wheel(std::int32_t dx, std::int32_t dy) = 0;
  /// A key by its PC set-1 scan code, with the 0xE0 prefix given as `extended`.
  virtual Result<void> key(std::uint16_t scan, bool extended, bool down) = 0;
  /// Types text (UTF-8); at most the first 512 UTF-16 code units are typed.
  virtual Result<void> text(std::string_view text) = 0;
  /// Releases every key and button this injector holds down.
  virtual void release_all() = 0;
};

/// The X11 injector (XTest) for `display` (empty: $DISPLAY). It connects on first use, so
/// creating it cannot fail; without a display each injection fails.
std::shared_ptr<InputInjector> new_input_injector(std::string display = {});

}  // namespace tw::input
