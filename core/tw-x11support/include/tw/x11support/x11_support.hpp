#pragma once
// Xlib plumbing shared by the capture, input and privacy code: connections that never take the
// process down, synchronous error checks, and the failure texts built from X errors.

#include <X11/Xlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tw/common/result.hpp"

namespace tw::x11 {

struct DisplayCloser {
  void operator()(Display* d) const noexcept;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/// Opens a connection to `name` (empty: $DISPLAY). Xlib's default handlers would end the process
/// on a protocol or I/O error; ours record protocol errors for `ErrorTrap` and let a lost
/// connection fail the calls that follow instead.
Result<DisplayPtr> open_display(std::string_view name);

/// True when no display name is given and $DISPLAY is unset or empty.
bool no_display_configured(std::string_view name);

int handle_x_error(Display* dpy, XErrorEvent* ev);

/// Collects protocol errors raised on this thread for one display while alive. With `drain`
/// the requests sent before are synced first so that their errors are not counted. Errors of
/// requests made inside arrive with their reply or with `sync()`, which returns the first error
/// code seen (0 when none).
class ErrorTrap {
public:
  explicit ErrorTrap(Display* dpy, bool drain = true);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  int sync();
  int code() const noexcept { return code_; }
  unsigned char request_code() const noexcept { return request_; }

private:
  friend int handle_x_error(Display*, XErrorEvent*);
  Display* dpy_;
  ErrorTrap* outer_;
  int code_ = 0;
  unsigned char request_ = 0;
};

/// "call: <server's text for the error> (0x0000000A)".
std::string x_failure(Display* dpy, std::string_view call, int code);

/// True once the connection has failed; every later request is a no-op.
bool connection_lost(Display* dpy);

/// Waits until the connection has an event queued or `deadline` passes; also returns early when
/// `wake_fd` (if not -1) becomes readable. Returns false on a lost connection.
bool wait_for_event(Display* dpy, std::chrono::steady_clock::time_point deadline, int wake_fd = -1);

/// The selection owned while privacy mode hides the local screen; its owner window carries the
/// overlay window's id in `kPrivacyOverlayProperty`. Capturers compose the desktop themselves
/// while it has an owner. The screen number is appended.
inline constexpr const char* kPrivacySelectionPrefix = "_TW_PRIVACY_S";
inline constexpr const char* kPrivacyOverlayProperty = "_TW_PRIVACY_OVERLAY";

}  // namespace tw::x11
