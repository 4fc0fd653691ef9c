/*
 * Drives LoginLimiter with times passed in by hand, so hour-long locks are checked without
 * waiting. Failures add up across expired locks until reset_attempts clears them, and the last
 * test makes the same calls from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tw/crypto/pake.hpp"

namespace tw::crypto {
namespace {

using namespace std::chrono_literals;
using Clock = LoginLimiter::Clock;
const Clock::time_point t0 = Clock::time_point{} + 1000h;

// From the sixth failure the lock is 30 s doubled for each further one: the twelfth gives 30 * 64
// = 1920 s, and the thirteenth would give 3840 s but is held at 3600 s. The jump to 40 shows that
// the cap still holds after many more doublings.
TEST(LoginLimiter, LocksFromTheSixthFailureAndDoublesToTheCap) {
  // Failure n at a virtual time well after the previous lock ended; the lock it starts.
  const std::pair<int, std::chrono::seconds> table[] = {
      {1, 0s},   {2, 0s},    {3, 0s},    {4, 0s},     {5, 0s},     {6, 30s},    {7, 60s},    {8, 120s},
      {9, 240s}, {10, 480s}, {11, 960s}, {12, 1920s}, {13, 3600s}, {14, 3600s}, {40, 3600s},
  };
  LoginLimiter limiter;
  Clock::time_point now = t0;
  int done = 0;
  for (const auto& [n, lock] : table) {
    while (done < n) {
      now += 2h;  // past any earlier lock: an expired lock does not reset the count
      limiter.note_failed_attempt(now);
      ++done;
    }
    EXPECT_EQ(limiter.failures(), static_cast<std::uint32_t>(n));
    const auto remaining = limiter.lockout_remaining(now);
    if (lock == 0s) {
      EXPECT_FALSE(remaining) << n;
    } else {
      EXPECT_EQ(remaining, std::optional<Clock::duration>(lock)) << n;
      // The lock covers a half-open span: 1 ns before its end it still holds, and at the end
      // itself it is gone.
      EXPECT_EQ(limiter.lockout_remaining(now + lock - 1ns), std::optional<Clock::duration>(1ns)) << n;
      EXPECT_FALSE(limiter.lockout_remaining(now + lock)) << n;
    }
  }
}

TEST(LoginLimiter, ANewFailureReplacesTheLockAndSuccessClearsEverything) {
  LoginLimiter limiter;
  // The sixth failure locks for 30 s from t0, which leaves 20 s at t0 + 10 s.
  for (int i = 0; i < 6; ++i) limiter.note_failed_attempt(t0);
  EXPECT_EQ(limiter.lockout_remaining(t0 + 10s), std::optional<Clock::duration>(20s));
  // A seventh attempt 10 s into the lock restarts it at 60 s from then.
  limiter.note_failed_attempt(t0 + 10s);
  EXPECT_EQ(limiter.lockout_remaining(t0 + 10s), std::optional<Clock::duration>(60s));
  limiter.reset_attempts();
  EXPECT_EQ(limiter.failures(), 0u);
  EXPECT_FALSE(limiter.lockout_remaining(t0 + 10s));
  for (int i = 0; i < 5; ++i) limiter.note_failed_attempt(t0 + 20s);
  EXPECT_FALSE(limiter.lockout_remaining(t0 + 20s)) << "five failures after a reset leave it unlocked";
}

TEST(LoginLimiter, ConcurrentAttemptsAllCount) {
  LoginLimiter limiter;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) limiter.note_failed_attempt(t0);
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads of 500 failures make 4000; a lost update would show as a smaller count.
  EXPECT_EQ(limiter.failures(), 4000u);
  EXPECT_EQ(limiter.lockout_remaining(t0), std::optional<Clock::duration>(3600s));
}

}  // namespace
}  // namespace tw::crypto
