/*
 * Switches privacy on and off for callers that share one control. While privacy is on, the control
 * holds the guard it got from PrivacyMode::start, and dropping that guard is how it switches off.
 * The mutex keeps the test of the guard and its change together.
 */
#include <mutex>

#include "tw/input/privacy.hpp"

namespace tw::input {

std::string PrivacyError::text() const {
  switch (kind) {
    case Kind::platform_failure: return "platform error: " + detail;
    case Kind::unsupported: return "not supported on this platform";
    case Kind::elevation_required: return "elevation required: " + detail;
  }
  return {};
}

namespace {

class SharedPrivacyControl final : public PrivacyControl {
public:
  explicit SharedPrivacyControl(std::shared_ptr<PrivacyMode> mode) : mode_(std::move(mode)) {}

  Result<void> set_privacy(bool on) override {
    std::lock_guard lock(mutex_);
    if (!on) {
      guard_.reset();
      return {};
    }
    if (guard_) return {};
    auto guard = mode_->start();
    // guard_ stays empty after a failed start, so the next request tries again.
    if (!guard) return std::unexpected(guard.error());
    guard_ = std::move(*guard);
    return {};
  }

private:
  std::mutex mutex_;
  std::shared_ptr<PrivacyMode> mode_;
  std::unique_ptr<PrivacyGuard> guard_;
};

}  // namespace

std::shared_ptr<PrivacyControl> new_privacy_control(std::shared_ptr<PrivacyMode> mode) {
  return std::make_shared<SharedPrivacyControl>(std::move(mode));
}

}  // namespace tw::input
