/*
 * Exercises the coroutine helpers: task groups, the failure hook, virtual time, the semaphore, the
 * blocking pool and the notifier. Most tests repeat one rhythm: spawn tasks, call settle so that
 * they run until they wait, change something, settle again and check. Sleeps on a VirtualTime end
 * only when the test advances it or cancels them, so day-long waits cost no real time. The
 * blocking pool test is the exception, as its work happens on other threads and it has to wait for
 * real.
 */
#include "tw/common/async.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tw/common/testing/run_until_done.hpp"

namespace tw::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tw::io::testing::run_until_done;

// Lets every handler that is ready now run, then returns.
void settle(asio::io_context& io) {
  // A context that ran out of work is stopped, and poll would then run nothing, so each call
  // restarts it first.
  io.restart();
  io.poll();
}

/// Sets a hook for one test and restores the default afterwards.
struct CapturedFailures {
  std::vector<std::string> texts;
  CapturedFailures() {
    // The hook keeps this object's address, so the object has to stay where it is and outlive the
    // tasks that may report to it.
    set_task_failure_hook([this](std::exception_ptr e) { texts.push_back(describe_exception(e)); });
  }
  ~CapturedFailures() { set_task_failure_hook(nullptr); }
};

asio::awaitable<void> wait_forever(TimeSource& time, bool& ended) {
  // The mark lives in the coroutine's frame and sets the flag when the frame unwinds, also on
  // cancellation. A task that never started has no mark, so its flag stays false.
  struct Mark {
    bool& ended;
    ~Mark() { ended = true; }
  } mark{ended};
  co_await time.sleep_for(24h);
}

asio::awaitable<bool> sleep_a_day(TimeSource& time) {
  co_await time.sleep_for(24h);
  co_return true;
}

// A wait under a time limit: cancelling it cancels both branches of the limit's `||`.
asio::awaitable<void> wait_bounded_forever(TimeSource& time, bool& ended) {
  // Neither the 24 h sleep nor the 48 h limit comes due while the clock stands still, so only
  // cancellation ends this wait.
  auto bounded = with_timeout(time, sleep_a_day(time), 48h);
  struct Mark {
    bool& ended;
    ~Mark() { ended = true; }
  } mark{ended};
  co_await std::move(bounded);
}

// text is taken by value because the body first runs in settle, after the caller's temporary
// string is gone.
asio::awaitable<void> throw_now(std::string text) {
  auto ex = co_await asio::this_coro::executor;
  // Going through the loop once makes the exception escape from a resumed task, not from its first
  // step.
  co_await asio::post(ex, asio::use_awaitable);
  throw std::runtime_error(text);
}

TEST(TaskGroup, ReportsEscapingExceptionsButNotCancellation) {
  CapturedFailures failures;
  asio::io_context io;
  VirtualTime time;
  TaskGroup group(io.get_executor());
  bool a_ended = false;
  bool b_ended = false;
  bool c_ended = false;
  EXPECT_TRUE(group.spawn(throw_now("the decoder went away")));
  EXPECT_TRUE(group.spawn(wait_forever(time, a_ended)));
  EXPECT_TRUE(group.spawn(wait_forever(time, b_ended)));
  EXPECT_TRUE(group.spawn(wait_bounded_forever(time, c_ended)));
  settle(io);
  EXPECT_EQ(failures.texts, std::vector<std::string>{"the decoder went away"});
  // One of the four tasks has thrown and left the group; the three waiting ones remain.
  EXPECT_EQ(group.size(), 3u);

  group.cancel_all();
  settle(io);
  EXPECT_TRUE(a_ended && b_ended && c_ended);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_EQ(failures.texts.size(), 1u) << "a cancelled task is not a failure";

  bool never = false;
  // cancel_all is final: the group refuses new tasks even though it is empty again.
  EXPECT_FALSE(group.spawn(wait_forever(time, never)));
  settle(io);
  EXPECT_FALSE(never) << "a cancelled group starts nothing";
}

TEST(TaskGroup, JoinWaitsForTheLastTaskAndTheDestructorCancels) {
  asio::io_context io;
  VirtualTime time;
  bool ended = false;
  // A coroutine lambda reads its captures from the lambda object, so nap and joining are named
  // variables that outlive the coroutines they start.
  auto nap = [&time]() -> asio::awaitable<void> { co_await time.sleep_for(10s); };
  {
    TaskGroup group(io.get_executor());
    group.spawn(nap());
    group.spawn(nap());
    bool joined = false;
    auto joining = [&]() -> asio::awaitable<void> {
      co_await group.join();
      joined = true;
    };
    asio::co_spawn(io, joining(), asio::detached);
    // The naps must have begun before the clock moves, or their ten seconds would count from the
    // later time.
    settle(io);
    EXPECT_FALSE(joined);
    time.advance(10s);
    settle(io);
    EXPECT_TRUE(joined);

    group.spawn(wait_forever(time, ended));
    // Lets the task start, so that its mark exists when the group is destroyed at the end of this
    // block.
    settle(io);
  }
  // The group is gone by now; the cancelled task gets its turn on the loop to unwind and set
  // ended.
  settle(io);
  EXPECT_TRUE(ended) << "a task outlived its group";
}

TEST(TaskFailureHook, DefaultWritesTheTextToStandardError) {
  testing::internal::CaptureStderr();
  report_task_failure(std::make_exception_ptr(std::runtime_error("disk full")));
  // operation_aborted is how Asio reports a cancelled operation, so this report must add nothing
  // to the captured text.
  report_task_failure(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "a task ended with an exception: disk full\n");
}

TEST(VirtualTime, WakesOnlyDueSleepersAndTimesOutOnAdvance) {
  asio::io_context io;
  VirtualTime time;
  std::vector<int> woke;
  auto sleeper = [&](int seconds) -> asio::awaitable<void> {
    co_await time.sleep_for(std::chrono::seconds(seconds));
    woke.push_back(seconds);
  };
  bool finished = false;
  bool timed_out = false;
  auto bounded_wait = [&]() -> asio::awaitable<void> {
    // tx stays alive in this frame and sends nothing, so the receive can end neither with an item
    // nor as closed, only through the limit.
    auto [tx, rx] = make_channel<int>(1);
    auto recv = rx.recv();
    auto got = co_await with_timeout(time, std::move(recv), 2s);
    timed_out = !got;
    finished = true;
  };
  asio::co_spawn(io, sleeper(3), asio::detached);
  asio::co_spawn(io, sleeper(1), asio::detached);
  asio::co_spawn(io, bounded_wait(), asio::detached);
  settle(io);
  // The third sleeper is the limit on the receive; the three are due after 3, 1 and 2 seconds.
  EXPECT_EQ(time.sleepers(), 3u);
  const auto start = time.now();
  EXPECT_EQ(time.next_wake(), start + 1s);
  time.advance(1s);
  settle(io);
  EXPECT_EQ(woke, std::vector<int>{1});
  EXPECT_FALSE(finished);
  EXPECT_EQ(time.next_wake(), start + 2s);
  time.advance(1s);
  settle(io);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(timed_out) << "the limit passed first";
  // Only the three-second sleeper is left, with one more second to go.
  EXPECT_EQ(time.sleepers(), 1u) << "the timed-out receive left no sleeper behind";
  time.advance(1s);
  settle(io);
  EXPECT_EQ(woke, (std::vector<int>{1, 3}));
  EXPECT_EQ(time.next_wake(), std::nullopt);
}

TEST(Semaphore, WaitersTakePermitsInOrderAndCloseRefusesThem) {
  asio::io_context io;
  Semaphore permits(io.get_executor(), 2);
  EXPECT_TRUE(permits.try_acquire());
  EXPECT_TRUE(permits.try_acquire());
  EXPECT_FALSE(permits.try_acquire());
  EXPECT_EQ(permits.in_use(), 2u);
  std::vector<std::pair<int, bool>> got;
  auto waiter = [&](int n) -> asio::awaitable<void> { got.emplace_back(n, co_await permits.acquire()); };
  // Spawn order becomes queue order, which the checks below rely on.
  for (int n = 1; n <= 3; ++n) asio::co_spawn(io, waiter(n), asio::detached);
  settle(io);
  EXPECT_TRUE(got.empty());
  // One permit comes back, so only the first of the three waiters gets through.
  permits.release();
  settle(io);
  EXPECT_EQ(got, (std::vector<std::pair<int, bool>>{{1, true}}));
  permits.close();
  settle(io);
  EXPECT_EQ(got, (std::vector<std::pair<int, bool>>{{1, true}, {2, false}, {3, false}}));
  // One of the first two permits was released and passed to waiter 1. Closing takes none back, so
  // two are still in use.
  EXPECT_EQ(permits.in_use(), 2u);
}

TEST(BlockingPool, RunsOffTheExecutorAndHandsBackResultsAndExceptions) {
  asio::io_context io;
  auto pool = std::make_shared<BlockingPool>(2);
  const auto caller = std::this_thread::get_id();
  // The body returns an int because run_until_done keeps the result in an optional, which cannot
  // hold void.
  auto body = [&]() -> asio::awaitable<int> {
    auto where = run_blocking([] { return std::this_thread::get_id(); }, pool);
    EXPECT_NE(co_await std::move(where), caller);
    auto failing = run_blocking([]() -> int { throw std::runtime_error("no such device"); }, pool);
    EXPECT_THROW(co_await std::move(failing), std::runtime_error);
    EXPECT_EQ(std::this_thread::get_id(), caller) << "resumed on the caller's executor";
    co_return 0;
  };
  // settle would not do here: poll returns while the pool's thread is still busy, whereas this
  // keeps waiting for the result to come back.
  run_until_done(io, body());
}

TEST(Notifier, WakesEveryWaiterAndReportsCancellation) {
  asio::io_context io;
  Notifier notifier(io.get_executor());
  std::vector<bool> results;
  auto waiter = [&]() -> asio::awaitable<void> { results.push_back(co_await notifier.wait()); };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  settle(io);
  notifier.notify();
  settle(io);
  // false means woken by notify and true means cancelled; a single notify wakes both waiters.
  EXPECT_EQ(results, (std::vector<bool>{false, false}));

  // The group is there to deliver the cancellation, which a task spawned with detached has no
  // handle for.
  TaskGroup group(io.get_executor());
  group.spawn(waiter());
  settle(io);
  group.cancel_all();
  settle(io);
  EXPECT_EQ(results, (std::vector<bool>{false, false, true}));
}

}  // namespace
}  // namespace tw::async
