#pragma once
/// One host monitor as the session protocol describes it; the capturer lists its monitors in this
/// form too.

#include <cstdint>
#include <string>

namespace tw::session {

/// What the viewer learns of a host monitor (members in wire order).
struct MonitorInfo {
  std::uint32_t index = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;

  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

}  // namespace tw::session
