#pragma once
/// PC set-1 scan codes and Linux input key codes (an X key code is the input key code + 8).

#include <cstdint>
#include <optional>

namespace tw::input {

struct ScanCode {
  std::uint16_t scan = 0;
  bool extended = false;  ///< the 0xE0 prefix
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

/// The input key code of a scan code, none for a code without a key.
std::optional<std::uint32_t> evdev_from_scan(ScanCode code);
/// The scan code of an input key code (the inverse of the same table).
std::optional<ScanCode> scan_from_evdev(std::uint32_t evdev);

}  // namespace tw::input
