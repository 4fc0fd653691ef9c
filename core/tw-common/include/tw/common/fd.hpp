#pragma once
/// The one owner of an open file descriptor.

#include <utility>

namespace tw::common {

/// Owns a file descriptor and closes it when dropped. Move-only; a negative value owns nothing (a
/// caller may keep its own negative marks in it, such as "tried and failed").
class Fd {
public:
  Fd() noexcept = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  /// The descriptor, still owned here.
  int get() const noexcept { return fd_; }
  /// Whether a descriptor is held.
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes what is held (ignoring the outcome) and takes `fd` instead.
  void reset(int fd = -1) noexcept;
  /// Closes now and returns close's outcome (0, or -1 with errno set): a write-back error can
  /// surface only here. Nothing is held afterwards, whatever the outcome.
  int close() noexcept;

private:
  int fd_ = -1;
};

}  // namespace tw::common
