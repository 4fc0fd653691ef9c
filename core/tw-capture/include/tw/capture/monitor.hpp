#pragma once
/// One host monitor as the session protocol and the capturer describe it.

#include <cstdint>
#include <string>

namespace tw::capture {

/// What the viewer learns of a host monitor (members in wire order).
struct MonitorInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

}  // namespace tw::capture
