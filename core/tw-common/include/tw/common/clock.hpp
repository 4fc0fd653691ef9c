#pragma once
/// Injected time: rules that depend on time read a `Clock`, so tests can move time by hand.

#include <chrono>
#include <memory>
#include <mutex>

namespace tw {

class Clock {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

/// The monotonic system clock.
class SteadyClock final : public Clock {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  /// One shared instance.
  static std::shared_ptr<const Clock> shared() {
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
  }
};

/// A clock that moves only when told to; safe to read and move from several threads.
class ManualClock final : public Clock {
public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1)) : now_(start) {}
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  void set(TimePoint t) {
    std::lock_guard lock(mutex_);
    now_ = t;
  }

private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

}  // namespace tw
