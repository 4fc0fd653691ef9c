#pragma once
// What the sessions use to own their tasks: a group that spawns coroutines, cancels them and
// waits for them; a time limit on one await; blocking platform calls moved off the executor.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/session/channel.hpp"

namespace tw::session::detail {

namespace asio = boost::asio;

/// The tasks of one session. Everything runs on one executor that runs one handler at a time,
/// so the group needs no lock. A task ends by itself or when `cancel_all` cancels its waits;
/// `join` returns once every task has ended, so nothing outlives the session.
class TaskGroup {
public:
  explicit TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { cancel_all(); }

  const asio::any_io_executor& executor() const { return state_->executor; }

  void spawn(asio::awaitable<void> task) {
    auto st = state_;
    if (st->cancelled) return;
    st->live.push_back(std::make_shared<asio::cancellation_signal>());
    auto it = std::prev(st->live.end());
    auto slot = (*it)->slot();
    asio::co_spawn(st->executor, std::move(task),
                   asio::bind_cancellation_slot(slot, [st, it](std::exception_ptr) {
                     // Tasks end on errors and cancellation alike; there is nothing to report.
                     st->live.erase(it);
                     if (st->live.empty() && st->idle) std::exchange(st->idle, nullptr)->reset();
                   }));
  }

  /// Cancels every task's current wait; tasks spawned later are not started.
  void cancel_all() {
    state_->cancelled = true;
    // A cancelled task may end at once and erase itself, so iterate over a copy.
    auto signals = std::vector<std::shared_ptr<asio::cancellation_signal>>(state_->live.begin(), state_->live.end());
    for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
  }

  std::size_t size() const { return state_->live.size(); }

  /// Waits until every task has ended.
  asio::awaitable<void> join() {
    while (!state_->live.empty()) {
      auto tx_rx_pair = make_channel<int>(1);
      auto tx = std::move(std::get<0>(tx_rx_pair));
      auto rx = std::move(std::get<1>(tx_rx_pair));
      auto holder = std::make_shared<Sender<int>>(std::move(tx));
      state_->idle = holder;
      co_await rx.recv();  // ends when the last task drops the sender
    }
  }

private:
  struct State {
    explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
    asio::any_io_executor executor;
    std::list<std::shared_ptr<asio::cancellation_signal>> live;
    std::shared_ptr<Sender<int>> idle;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

/// `op` or, when `limit` passes first, none (the operation is cancelled).
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto result = co_await (std::move(op) || std::move(wait));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

/// Runs a call that may block (X round trips, programs) on a thread of its own and waits for
/// it without holding up the executor.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto tx_rx_pair = make_channel<R>(1);
  auto tx = std::move(std::get<0>(tx_rx_pair));
  auto rx = std::move(std::get<1>(tx_rx_pair));
  std::thread worker([fn = std::move(fn), tx = std::move(tx)]() mutable { (void)tx.try_send(fn()); });
  std::optional<R> result;
  try {
    result = co_await rx.recv();
  } catch (...) {
    worker.join();  // cancelled: the call still has to end before its thread can go
    throw;
  }
  worker.join();  // it has sent: at most its last instructions remain
  co_return std::move(*result);
}

}  // namespace tw::session::detail
