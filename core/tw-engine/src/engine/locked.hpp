#pragma once
/// A part of the engine behind a mutex of its own.

#include <mutex>
#include <utility>

namespace tw::engine {

/// The lock is held only to copy, replace or look up the value, never across a wait; what a
/// replacement drops is destroyed after the lock is released.
template <class T>
class Locked {
public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  /// A copy of the value.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  /// Replaces the value.
  void set(T value) { (void)replace(std::move(value)); }
  /// Replaces the value and hands back the old one.
  T replace(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  /// Takes the value, leaving an empty one.
  T take() { return replace(T{}); }
  /// Calls `f` with the value under the lock; `f` must neither wait nor take another engine lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tw::engine
