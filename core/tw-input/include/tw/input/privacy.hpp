#pragma once
/// Privacy mode: the local screens go black and local input stops while the remote viewer still
/// sees and controls the desktop.

#include <memory>
#include <optional>
#include <string>

#include "tw/common/result.hpp"

namespace tw::input {

/// A failure to start privacy mode; `text()` is what callers receive.
struct PrivacyError {
  enum class Kind { platform_failure, unsupported, elevation_required };
  Kind kind = Kind::platform_failure;
  std::string detail;
  std::string text() const;
};

/// One holder's share of privacy mode; privacy mode ends when the last guard is dropped.
class PrivacyGuard {
public:
  virtual ~PrivacyGuard() = default;
};

/// The machine's privacy mode, shared by every holder: it is switched on for the first guard and
/// off when the last one goes, so no holder can end it for another.
class PrivacyMode {
public:
  virtual ~PrivacyMode() = default;
  /// A new guard; starts privacy mode when no other guard holds it.
  virtual Result<std::unique_ptr<PrivacyGuard>> start() = 0;
  /// Whether privacy mode is on.
  virtual bool active() const = 0;
};

/// The shared switch the host sessions use.
class PrivacyControl {
public:
  virtual ~PrivacyControl() = default;
  /// On: holds one guard (a second call changes nothing). Off: drops it.
  virtual Result<void> set_privacy(bool on) = 0;
};

/// Privacy mode on the X server `display` (empty: $DISPLAY): top-level windows redirected, the
/// composite overlay painted black, physical input devices disabled (XTest devices stay on).
std::shared_ptr<PrivacyMode> new_privacy_mode(std::string display = {});

/// A `PrivacyControl` holding at most one guard of `mode`.
std::shared_ptr<PrivacyControl> new_privacy_control(std::shared_ptr<PrivacyMode> mode);

}  // namespace tw::input
