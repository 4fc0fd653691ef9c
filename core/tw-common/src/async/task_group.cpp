/*
 * Runs a set of coroutines that can be cancelled and awaited together. Each spawned task has a
 * cancellation signal in `live`, which its completion handler erases; the last one to leave wakes
 * the joiners. The shared State is held by those handlers, so tasks may finish after the group is
 * destroyed. Cancelling is final: later spawns are refused.
 */
#include "tw/common/async/task_group.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/common/async/task_failure.hpp"

namespace tw::async {

namespace asio = boost::asio;

struct TaskGroup::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::any_io_executor executor;
  mutable std::mutex mutex;
  // Shared so that emitting one signal may end its task (and erase it) while others are emitted.
  std::list<std::shared_ptr<asio::cancellation_signal>> live;
  std::vector<std::move_only_function<void()>> idle;  // joiners, resumed when `live` empties
  bool cancelled = false;
};

TaskGroup::TaskGroup(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

TaskGroup::~TaskGroup() { cancel_all(); }

const asio::any_io_executor& TaskGroup::executor() const { return state_->executor; }

bool TaskGroup::spawn(asio::awaitable<void> task) {
  auto st = state_;
  std::list<std::shared_ptr<asio::cancellation_signal>>::iterator it;
  {
    std::lock_guard lock(st->mutex);
    if (st->cancelled) return false;
    // Registered before the task starts, so even a task that ends at once finds its entry. List
    // iterators stay valid while other tasks come and go.
    it = st->live.insert(st->live.end(), std::make_shared<asio::cancellation_signal>());
  }
  auto slot = (*it)->slot();
  auto done = [st, it](std::exception_ptr error) {
    report_task_failure(error);
    std::vector<std::move_only_function<void()>> wake;
    {
      std::lock_guard lock(st->mutex);
      st->live.erase(it);
      // Joiners are taken out under the lock and called after it, each one once.
      if (st->live.empty()) wake = std::exchange(st->idle, {});
    }
    for (auto& w : wake) w();
  };
  asio::co_spawn(st->executor, std::move(task), asio::bind_cancellation_slot(slot, std::move(done)));
  return true;
}

void TaskGroup::cancel_all() {
  auto st = state_;
  {
    std::lock_guard lock(st->mutex);
    // Set even when nothing is running, so that a spawn after this point returns false.
    st->cancelled = true;
    if (st->live.empty()) return;
  }
  // Cancellation slots belong to the executor the tasks run on.
  asio::dispatch(st->executor, [st] {
    // Emitting can finish a task, whose handler locks the same mutex and erases from `live`. The
    // copied pointers keep each signal alive and let the lock go first.
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    {
      std::lock_guard lock(st->mutex);
      signals.assign(st->live.begin(), st->live.end());
    }
    for (auto& s : signals) s->emit(asio::cancellation_type::terminal);
  });
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->live.size();
}

asio::awaitable<void> TaskGroup::join() {
  auto st = state_;
  auto initiate = [st](auto handler) {
    std::unique_lock lock(st->mutex);
    auto resume = [h = std::move(handler)]() mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    };
    if (st->live.empty()) {
      lock.unlock();
      resume();
      return;
    }
    // Checked and stored under one lock, so the last task cannot finish in between and leave this
    // joiner asleep.
    st->idle.push_back(std::move(resume));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
}

}  // namespace tw::async
