#include "tw/input/scan_codes.hpp"

namespace tw::input {
namespace {

struct Entry {
  std::uint16_t scan;
  bool extended;
  std::uint16_t evdev;
};

// Set-1 codes 0x01..0x53 without prefix equal the input key codes (Esc = 1 ... keypad "." = 83)
// and are not listed. Pause arrives as 0x45 without prefix and Num Lock as 0x45 with it, as
// keyboard messages report them; Print Screen is E0 37.
constexpr Entry kTable[] = {
    {0x45, false, 119},  // Pause
    {0x54, false, 99},   // Alt+SysRq
    {0x56, false, 86},   // the key beside left Shift on ISO keyboards
    {0x57, false, 87},   // F11
    {0x58, false, 88},   // F12
    {0x59, false, 117},  // keypad =
    {0x64, false, 183},  // F13
    {0x65, false, 184}, {0x66, false, 185}, {0x67, false, 186}, {0x68, false, 187}, {0x69, false, 188},
    {0x6A, false, 189}, {0x6B, false, 190}, {0x6C, false, 191}, {0x6D, false, 192}, {0x6E, false, 193},  // F23
    {0x76, false, 194},                                                                                  // F24
    {0x70, false, 93},   // Katakana/Hiragana
    {0x73, false, 89},   // Ro
    {0x79, false, 92},   // Henkan
    {0x7B, false, 94},   // Muhenkan
    {0x7D, false, 124},  // Yen
    {0x7E, false, 121},  // keypad comma
    {0x1C, true, 96},    // keypad Enter
    {0x1D, true, 97},    // right Ctrl
    {0x35, true, 98},    // keypad /
    {0x37, true, 99},    // Print Screen
    {0x38, true, 100},   // right Alt
    {0x45, true, 69},    // Num Lock
    {0x46, true, 119},   // Ctrl+Break
    {0x47, true, 102},   // Home
    {0x48, true, 103},   // Up
    {0x49, true, 104},   // Page Up
    {0x4B, true, 105},   // Left
    {0x4D, true, 106},   // Right
    {0x4F, true, 107},   // End
    {0x50, true, 108},   // Down
    {0x51, true, 109},   // Page Down
    {0x52, true, 110},   // Insert
    {0x53, true, 111},   // Delete
    {0x5B, true, 125},   // left logo key
    {0x5C, true, 126},   // right logo key
    {0x5D, true, 127},   // menu
    {0x5E, true, 116},   // power
    {0x5F, true, 142},   // sleep
    {0x63, true, 143},   // wake
    {0x20, true, 113},   // mute
    {0x2E, true, 114},   // volume down
    {0x30, true, 115},   // volume up
    {0x22, true, 164},   // play/pause
    {0x24, true, 166},   // stop
    {0x10, true, 165},   // previous track
    {0x19, true, 163},   // next track
    {0x21, true, 140},   // calculator
    {0x32, true, 172},   // browser home
    {0x6C, true, 155},   // mail
    {0x6D, true, 226},   // media select
    {0x65, true, 217},   // browser search
    {0x66, true, 156},   // favourites
    {0x67, true, 173},   // refresh
    {0x68, true, 128},   // browser stop
    {0x69, true, 159},   // forward
    {0x6A, true, 158},   // back
    {0x6B, true, 157},   // my computer
};

}  // namespace

std::optional<std::uint32_t> evdev_from_scan(ScanCode code) {
  for (const auto& e : kTable) {
    if (e.scan == code.scan && e.extended == code.extended) return e.evdev;
  }
  if (!code.extended && code.scan >= 0x01 && code.scan <= 0x53) return code.scan;
  return std::nullopt;
}

std::optional<ScanCode> scan_from_evdev(std::uint32_t evdev) {
  for (const auto& e : kTable) {
    if (e.evdev == evdev) return ScanCode{e.scan, e.extended};
  }
  if (evdev >= 0x01 && evdev <= 0x53) return ScanCode{static_cast<std::uint16_t>(evdev), false};
  return std::nullopt;
}

}  // namespace tw::input
