/*
 * Provides sleeping against the steady clock or against a virtual clock that moves when told to.
 * Virtual sleepers are kept in a list with their deadlines; advancing the clock or cancelling a
 * sleep takes the entry out and posts its handler. The shared State is guarded by a mutex, and
 * handlers are called after it is released. A cancelled sleep ends in both clocks with a
 * system_error thrown from the co_await.
 */
#include "tw/common/async/time_source.hpp"
#include "tw/common/async/timeout.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tw::async {

namespace asio = boost::asio;
using boost::system::error_code;

asio::awaitable<void> TimeSource::sleep_for(std::chrono::nanoseconds d) { co_await sleep_until(now() + d); }

namespace {

class SteadyTime final : public TimeSource {
public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(TimePoint at) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<TimeSource> TimeSource::steady() {
  // One instance serves every caller; it holds no state, and initialisation of a local static is
  // thread-safe.
  static const auto time = std::make_shared<SteadyTime>();
  return time;
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds d) { co_await TimeSource::steady()->sleep_for(d); }

struct VirtualTime::State {
  struct Sleeper {
    std::uint64_t id;
    TimePoint at;
    std::move_only_function<void(error_code)> resume;  // posts to the sleeper's executor
  };
  mutable std::mutex mutex;
  TimePoint now;
  std::list<Sleeper> sleepers;
  std::uint64_t next_id = 0;

  // Removing the entry claims the right to resume it. If advance got there first, cancellation
  // finds nothing and does nothing.
  std::optional<std::move_only_function<void(error_code)>> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = sleepers.begin(); it != sleepers.end(); ++it) {
      if (it->id != id) continue;
      auto r = std::move(it->resume);
      sleepers.erase(it);
      return r;
    }
    return std::nullopt;
  }
};

VirtualTime::VirtualTime(TimePoint start) : state_(std::make_shared<State>()) { state_->now = start; }

// Sleepers still waiting stay suspended: their owners cancel them or drop their executors.
VirtualTime::~VirtualTime() = default;

VirtualTime::TimePoint VirtualTime::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->now;
}

std::size_t VirtualTime::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<VirtualTime::TimePoint> VirtualTime::next_wake() const {
  std::lock_guard lock(state_->mutex);
  std::optional<TimePoint> next;
  for (const auto& s : state_->sleepers)
    if (!next || s.at < *next) next = s.at;
  return next;
}

// The clock jumps in one step and the due sleepers are resumed in the order they were added, not
// by deadline. From 0, with sleepers at 5 and then 3, advancing by 10 resumes 5 first, and both
// then read 10 as the time.
void VirtualTime::advance(std::chrono::nanoseconds d) {
  std::vector<std::move_only_function<void(error_code)>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    for (auto it = state_->sleepers.begin(); it != state_->sleepers.end();) {
      if (it->at <= state_->now) {
        due.push_back(std::move(it->resume));
        it = state_->sleepers.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : due) r(error_code{});
}

asio::awaitable<void> VirtualTime::sleep_until(TimePoint at) {
  auto st = state_;
  auto initiate = [st, at](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    std::move_only_function<void(error_code)> resume = [h = std::move(handler)](error_code ec) mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    };
    std::unique_lock lock(st->mutex);
    // A deadline equal to the current time counts as reached, as it does in advance. The handler
    // is still posted, not run inside the initiation.
    if (at <= st->now) {
      lock.unlock();
      resume(error_code{});
      return;
    }
    const auto id = ++st->next_id;
    st->sleepers.push_back({id, at, std::move(resume)});
    lock.unlock();
    if (slot.is_connected()) {
      // The slot must not keep State alive, since State stores the handler the slot belongs to.
      std::weak_ptr<State> weak = st;
      slot.assign([weak, id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        if (auto r = s->take(id)) (*r)(asio::error::operation_aborted);
      });
    }
  };
  // as_tuple delivers the error as a value, so it is thrown explicitly below.
  const auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace tw::async
