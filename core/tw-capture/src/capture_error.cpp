/*
 * Turns the kind of a capture failure into the words that to_error() puts after its prefix, adding
 * the monitor number or platform detail where one applies.
 */
#include "tw/capture/capturer.hpp"

namespace tw::capture {

std::string CaptureError::text() const {
  switch (kind) {
    case Kind::unsupported: return "capture is not supported on this platform";
    case Kind::no_such_monitor: return "no such monitor: " + std::to_string(monitor);
    case Kind::lost: return "desktop duplication lost (display mode change, UAC or secure desktop); retrying may help";
    case Kind::platform_failure: return "platform error: " + detail;
  }
  return {};
}

}  // namespace tw::capture
