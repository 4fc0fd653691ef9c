#pragma once
/// The time tasks read and wait on: the steady clock in the product, a virtual one in tests.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tw/common/clock.hpp"

namespace tw::async {

/// A clock that can also be waited on. Waits throw `system_error(operation_aborted)` when
/// cancelled, as an Asio timer's do.
class TimeSource : public tw::Clock {
public:
  /// Waits until `at` has come (at once when it has).
  virtual boost::asio::awaitable<void> sleep_until(TimePoint at) = 0;

  /// Waits for `d` from now.
  boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

  /// The steady clock, waited on with Asio's steady timer; one shared instance.
  static std::shared_ptr<TimeSource> steady();
};

/// Time that moves only when a test moves it. Sleepers whose time has come resume on their own
/// executors; safe to read and move from any thread.
class VirtualTime final : public TimeSource {
public:
  /// Starts at `start` (an hour past the epoch, so that earlier instants exist).
  explicit VirtualTime(TimePoint start = TimePoint{} + std::chrono::hours(1));
  ~VirtualTime() override;

  TimePoint now() const override;
  boost::asio::awaitable<void> sleep_until(TimePoint at) override;

  /// Moves time on by `d`, waking every sleeper due by then.
  void advance(std::chrono::nanoseconds d);

  /// The sleepers still waiting (so a test can wait until a task has gone to sleep).
  std::size_t sleepers() const;

  /// When the earliest sleeper wakes (so a test can tell which of several waits is pending).
  std::optional<TimePoint> next_wake() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tw::async
