#pragma once
// Keeps a flood of one kind of diagnostic line (a connection attempt refused per garbage packet)
// from flooding the log: the first lines of each period pass, the rest are counted and summed up
// in one line once the period is over.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::transport::detail {

class LineLimiter {
public:
  using Clock = std::chrono::steady_clock;

  /// `prefix` starts every line, the summary's too.
  LineLimiter(std::string prefix, std::size_t burst, Clock::duration period)
      : prefix_(std::move(prefix)), burst_(burst), period_(period) {}

  /// The lines to write now for `cause` arriving at `now`: the summary of a period that has ended,
  /// then the line itself while the period's burst lasts.
  std::vector<std::string> offer(std::string_view cause, Clock::time_point now) {
    std::vector<std::string> out;
    if (auto s = flush(now)) out.push_back(std::move(*s));
    if (!started_) {
      started_ = true;
      period_start_ = now;
    }
    if (shown_ < burst_) {
      ++shown_;
      out.push_back(prefix_ + std::string(cause));
    } else {
      ++held_;
      last_held_ = cause;
    }
    return out;
  }

  /// The summary of what was held back, once the period that held it is over; a new period begins.
  std::optional<std::string> flush(Clock::time_point now) {
    if (!started_ || now - period_start_ < period_) return std::nullopt;
    std::optional<std::string> summary;
    if (held_ > 0) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - period_start_).count();
      summary =
          prefix_ + std::to_string(held_) + " more in the last " + std::to_string(secs) + " s, the last: " + last_held_;
    }
    started_ = false;
    shown_ = held_ = 0;
    last_held_.clear();
    return summary;
  }

  /// When the held-back lines are due to be summed up (nothing when none are held).
  std::optional<Clock::time_point> summary_due() const {
    if (held_ == 0) return std::nullopt;
    return period_start_ + period_;
  }

private:
  std::string prefix_;
  std::size_t burst_;
  Clock::duration period_;
  bool started_ = false;
  Clock::time_point period_start_{};
  std::size_t shown_ = 0;
  std::size_t held_ = 0;
  std::string last_held_;
};

}  // namespace tw::transport::detail
