#include "engine/wake_up_signal.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <tuple>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tw::engine {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
using Completion = std::move_only_function<void(error_code)>;
}  // namespace

// Each waiter leaves the list exactly once, under the lock: taken by a raise, by its own
// cancellation or by the destructor; whoever takes it completes it.
struct WakeUpSignal::State {
  std::mutex mutex;
  std::uint64_t generation = 0;
  std::list<Completion> waiters;
};

WakeUpSignal::WakeUpSignal() : state_(std::make_shared<State>()) {}

WakeUpSignal::~WakeUpSignal() {
  std::list<Completion> pending;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;  // tells a late cancellation that its waiter is gone
    pending.swap(state_->waiters);
  }
  for (auto& c : pending) c(asio::error::operation_aborted);
}

WakeUpSignal::Ticket WakeUpSignal::listen() const {
  std::lock_guard lock(state_->mutex);
  return Ticket{state_->generation};
}

bool WakeUpSignal::raised_since(Ticket ticket) const {
  std::lock_guard lock(state_->mutex);
  return state_->generation != ticket.generation;
}

void WakeUpSignal::raise() {
  std::list<Completion> woken;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    woken.swap(state_->waiters);
  }
  for (auto& c : woken) c(error_code{});
}

asio::awaitable<void> WakeUpSignal::wait(Ticket ticket) {
  auto initiate = [state = state_, ticket](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    Completion complete = [h = std::move(handler), executor](error_code ec) mutable {
      asio::post(executor, asio::append(std::move(h), ec));
    };
    std::unique_lock lock(state->mutex);
    if (state->generation != ticket.generation) {
      lock.unlock();
      complete(error_code{});
      return;
    }
    auto it = state->waiters.insert(state->waiters.end(), std::move(complete));
    if (slot.is_connected()) {
      // Runs on the waiter's executor; a raise may have taken the waiter already.
      slot.assign([weak = std::weak_ptr<State>(state), generation = ticket.generation, it](asio::cancellation_type) {
        auto st = weak.lock();
        if (!st) return;
        Completion mine;
        {
          std::lock_guard inner(st->mutex);
          if (st->generation != generation) return;  // taken by a raise or the destructor
          mine = std::move(*it);
          st->waiters.erase(it);
        }
        mine(asio::error::operation_aborted);
      });
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace tw::engine
