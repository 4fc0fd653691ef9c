/*
 * Exercises both ends of a channel: its capacity, closing, waiting sends and receives,
 * cancellation, and use across threads. The tests that need a coroutine on one thread go through
 * run_coro, while the others call the non-waiting and time-limited functions directly or start
 * threads of their own. Senders can be copied, and the receiver sees the end only once each copy
 * is gone and the buffer is empty. Time here is real, so short timers are used to show that
 * something is still waiting.
 */
#include "tw/common/async/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tw::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a fresh io_context until it completes, rethrowing what it threw.
template <class F>
void run_coro(F body) {
  asio::io_context io;
  std::exception_ptr error;
  bool finished = false;
  // body stays alive in this function while the context runs, so a lambda passed in keeps its
  // captures valid for the coroutine.
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  // The limit turns a coroutine stuck on a channel into a failed test instead of a hang; run_for
  // returns sooner when no work is left.
  io.run_for(10s);
  ASSERT_TRUE(finished) << "coroutine did not finish";
  if (error) std::rethrow_exception(error);
}

TEST(Channel, BoundedTrySendReportsFullAndClosed) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(rx.try_recv().second, 1);
  // The receive above freed one of the two slots, so the value refused before now fits.
  EXPECT_EQ(tx.try_send(3), TrySend::sent);
  rx.close();
  EXPECT_EQ(tx.try_send(4), TrySend::closed);
  EXPECT_TRUE(tx.is_closed());
  // What was queued before the close is still delivered.
  EXPECT_EQ(rx.try_recv().second, 2);
  EXPECT_EQ(rx.try_recv().second, 3);
}

TEST(Channel, EndsForTheReceiverOnlyAfterTheLastSenderAndTheBuffer) {
  run_coro([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>(kUnbounded);
    auto tx2 = tx;
    auto send_one = tx.send(1);
    EXPECT_TRUE(co_await std::move(send_one));
    auto send_two = tx2.send(2);
    EXPECT_TRUE(co_await std::move(send_two));
    // tx2 still holds the channel open, so dropping the first sender does not end it.
    tx.reset();
    EXPECT_EQ(co_await rx.recv(), 1);
    tx2.reset();
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().first, RecvStatus::closed);
  });
}

TEST(Channel, SendWaitsForRoomAndFailsWhenTheReceiverGoes) {
  run_coro([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(1);
    auto send_one = tx.send(1);
    EXPECT_TRUE(co_await std::move(send_one));
    bool second_done = false;
    auto sender = tx;
    asio::co_spawn(
        ex,
        [&second_done, sender]() mutable -> asio::awaitable<void> {
          auto send_two = sender.send(2);
          co_await std::move(send_two);
          second_done = true;
        },
        asio::detached);
    // The pause gives the spawned send time to start and meet the full buffer, so second_done
    // staying false means that it waits.
    asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_FALSE(second_done);
    // Taking 1 makes room for the waiting send. The next receive can only get 2 from that send,
    // which ties the two coroutines together without another timer.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_TRUE(second_done);

    auto send_three = tx.send(3);
    EXPECT_TRUE(co_await std::move(send_three));
    bool refused = false;
    asio::co_spawn(
        ex,
        [&refused, sender]() mutable -> asio::awaitable<void> {
          auto send_four = sender.send(4);
          refused = !(co_await std::move(send_four));
        },
        asio::detached);
    // The timer has already expired, so this wait merely gives the spawned send a turn on the
    // loop, to meet the buffer filled by 3 before the receiver closes.
    co_await t.async_wait(asio::use_awaitable);
    rx.close();
    t.expires_after(20ms);
    co_await t.async_wait(asio::use_awaitable);
    EXPECT_TRUE(refused);
  });
}

TEST(Channel, CancelledWaitTakesNothing) {
  run_coro([]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = make_channel<int>(1);
    asio::steady_timer t(ex, 10ms);
    auto recv = rx.recv();
    auto recv_timer = t.async_wait(asio::use_awaitable);
    // The operator cancels the losing branch and waits for it to end as well, so the receive is
    // over before anything is sent below.
    auto first = co_await (std::move(recv) || std::move(recv_timer));
    EXPECT_EQ(first.index(), 1u);  // the timer won; the receive was cancelled

    auto send_one = tx.send(1);
    EXPECT_TRUE(co_await std::move(send_one));
    t.expires_after(10ms);
    auto send_two = tx.send(2);
    auto send_timer = t.async_wait(asio::use_awaitable);
    auto second = co_await (std::move(send_two) || std::move(send_timer));
    EXPECT_EQ(second.index(), 1u);
    EXPECT_EQ(rx.size(), 1u);  // the cancelled send queued nothing
    EXPECT_EQ(co_await rx.recv(), 1);
  });
}

TEST(Channel, ThreadsAndCoroutinesMeetInOrder) {
  // Threads send to a coroutine; a coroutine sends to a thread that waits with a time limit.
  constexpr int kPerThread = 5000;
  asio::io_context io;
  // Sixteen slots for 15000 items let the senders run into a full channel, where they yield and
  // try the same item again.
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);
  auto [back_tx, back_rx] = make_channel<int>(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, sender = tx]() mutable {
      for (int i = 0; i < kPerThread;) {
        if (sender.try_send({t, i}) == TrySend::sent) {
          ++i;
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  // From here only the threads' own copies keep the channel open, so the receive loop ends when
  // the last thread is done.
  tx.reset();
  // Starting at -1 lets the first item of each thread, numbered 0, pass the same "one more than
  // the last" check as the rest.
  std::vector<int> last(3, -1);
  int total = 0;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx), back_tx = std::move(back_tx)]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto item = co_await rx.recv();
          if (!item) break;
          // Order holds per sender, not across them: (0,0), (1,0), (0,1) is a valid arrival.
          EXPECT_EQ(item->second, last[item->first] + 1);
          last[item->first] = item->second;
          ++total;
        }
        auto sent = back_tx.send(total);
        co_await std::move(sent);
      },
      asio::detached);
  // The coroutine is spawned before this thread starts, because run() returns at once on a context
  // without work.
  std::thread io_thread([&] { io.run(); });
  auto [status, got] = back_rx.recv_for(20s);
  for (auto& t : threads) t.join();
  io_thread.join();
  // The joins come first: a fatal assertion returns from the test, and destroying a thread that is
  // still joinable would terminate the program.
  ASSERT_EQ(status, RecvStatus::item);
  EXPECT_EQ(*got, 3 * kPerThread);
  // back_tx moved into the coroutine and went with it, so the channel is closed, not just empty.
  EXPECT_EQ(back_rx.recv_for(1ms).first, RecvStatus::closed);
}

TEST(Channel, RecvForTimesOutWhileSendersRemain) {
  auto [tx, rx] = make_channel<int>(kUnbounded);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms).first, RecvStatus::empty);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  std::thread late([&] {
    std::this_thread::sleep_for(10ms);
    tx.reset();
  });
  // tx is the last sender, and its reset on the other thread makes this wait end as closed, where
  // the one above ended as empty.
  EXPECT_EQ(rx.recv_for(10s).first, RecvStatus::closed);
  late.join();
}

}  // namespace
}  // namespace tw::async
