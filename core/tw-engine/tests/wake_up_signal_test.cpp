/*
 * Tests a signal that wakes every coroutine listening at the moment it is raised. A listener takes
 * a ticket with listen() and later awaits wait() with it; a raise made after the ticket was taken
 * ends that wait, even if the wait had not begun. The coroutines run on a four-thread I/O context
 * while the test thread raises the signal and watches futures with time limits, so a missed
 * wake-up fails the test instead of hanging it.
 */
#include "engine/wake_up_signal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

namespace tw::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An I/O context run by four threads for the length of a test.
class Workers {
public:
  // The work guard keeps run() from returning while nothing is queued yet; without it the threads
  // could finish before the first coroutine is spawned.
  Workers() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() makes run() return even if a failed test left coroutines waiting. The threads are
  // joined before the members go, since destroying a joinable thread ends the process.
  ~Workers() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }

private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WakeUpSignal, ARaiseReachesEveryListenerEvenBeforeItSleeps) {
  Workers workers;
  // Repeated with a fresh signal so that the threads interleave differently from round to round.
  for (int round = 0; round < 50; ++round) {
    WakeUpSignal signal;
    constexpr int kWaiters = 16;
    std::atomic<int> listening{0};
    std::atomic<int> woken{0};
    std::vector<std::future<void>> done;
    for (int i = 0; i < kWaiters; ++i) {
      // i is captured by value because the loop moves on while the coroutine runs; co_spawn keeps
      // its own copy of the lambda, so the local one may go.
      auto task = [&, i]() -> asio::awaitable<void> {
        const auto ticket = signal.listen();
        // Counted only after the ticket is taken. Once the count is 16, every ticket is older than
        // the raise, wherever its coroutine has got to.
        listening.fetch_add(1);
        if (i % 2 == 0) std::this_thread::yield();  // some reach `wait` only after the raise
        co_await signal.wait(ticket);
        woken.fetch_add(1);
      };
      done.push_back(asio::co_spawn(workers.io(), task, asio::use_future));
    }
    ASSERT_TRUE(eventually([&] { return listening.load() == kWaiters; }));
    signal.raise();  // from a thread that is not one of the workers
    for (auto& d : done) ASSERT_EQ(d.wait_for(10s), std::future_status::ready) << "round " << round;
    EXPECT_EQ(woken.load(), kWaiters);
  }
}

TEST(WakeUpSignal, ARaiseWithNobodyListeningIsNotRemembered) {
  Workers workers;
  WakeUpSignal signal;
  signal.raise();
  const auto ticket = signal.listen();
  EXPECT_FALSE(signal.raised_since(ticket));

  std::atomic<bool> woken{false};
  auto task = [&]() -> asio::awaitable<void> {
    co_await signal.wait(ticket);
    woken = true;
  };
  auto done = asio::co_spawn(workers.io(), task, asio::use_future);
  // May run before or after the coroutine reaches its wait; the ticket was taken earlier, so both
  // orders must wake it.
  signal.raise();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The finished wait has not used the ticket up: it still reports the raise.
  EXPECT_TRUE(signal.raised_since(ticket));

  // A ticket taken after the raise waits for the next one.
  EXPECT_FALSE(signal.raised_since(signal.listen()));
}

TEST(WakeUpSignal, ACancelledWaitEndsAloneAndLaterRaisesStillWork) {
  Workers workers;
  // A cancellation is emitted on the waiter's executor, which must not run beside the waiter.
  auto strand = asio::make_strand(workers.io());
  WakeUpSignal signal;
  asio::cancellation_signal cancel;
  std::atomic<int> listening{0};
  auto waiter = [&]() -> asio::awaitable<void> {
    // listen() runs here, before the count goes up, while the body of an awaitable starts only at
    // co_await. Both tickets therefore exist once the count is 2.
    auto wait = signal.wait(signal.listen());
    listening.fetch_add(1);
    co_await std::move(wait);
  };
  // Only this waiter is bound to the cancellation slot, so the emit cannot touch the other one.
  auto cancelled = asio::co_spawn(strand, waiter, asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto other = asio::co_spawn(strand, waiter, asio::use_future);
  ASSERT_TRUE(eventually([&] { return listening.load() == 2; }));
  // Posted to the strand, the emit cannot run until the waiter that is running there has
  // suspended.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  // The cancelled wait throws inside the coroutine, and the future hands the exception on from
  // get().
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  signal.raise();
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(other.get());
}

}  // namespace
}  // namespace tw::engine
