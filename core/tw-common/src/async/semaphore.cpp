/*
 * Hands out a fixed number of permits to coroutines, first come first served, and lets closing
 * turn the waiting ones away. State sits in a shared Impl under a mutex, so a suspended acquire
 * can outlive the Semaphore object. Permits move between free and in_use, and their sum stays at
 * the number given at construction. Handlers are resumed by posting, after the mutex is released.
 */
#include "tw/common/async/semaphore.hpp"

#include <functional>
#include <list>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::async {

namespace asio = boost::asio;

// Not Asio's concurrent_channel: closing one completes waiting receivers only, and waiting senders
// (the permit takers) would wait for ever. A release hands its permit straight to the oldest waiter.
struct Semaphore::Impl {
  using Resume = std::move_only_function<void(bool)>;
  struct Waiter {
    std::uint64_t id;
    Resume resume;
  };

  asio::any_io_executor executor;
  std::mutex mutex;
  std::size_t free = 0;
  std::size_t in_use = 0;
  bool closed = false;
  std::list<Waiter> waiters;
  std::uint64_t next_id = 0;

  // Whoever removes the entry owns its handler, which keeps release, close and cancellation from
  // resuming one waiter twice. nullopt means another path got there first.
  std::optional<Resume> take(std::uint64_t id) {
    std::lock_guard lock(mutex);
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id != id) continue;
      auto r = std::move(it->resume);
      waiters.erase(it);
      return r;
    }
    return std::nullopt;
  }
};

Semaphore::Semaphore(asio::any_io_executor executor, std::size_t permits) : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->free = permits;
}

Semaphore::~Semaphore() { close(); }

asio::awaitable<bool> Semaphore::acquire() {
  auto impl = impl_;
  auto initiate = [impl](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    Impl::Resume resume = [h = std::move(handler), ex = impl->executor](bool taken) mutable {
      auto hex = asio::get_associated_executor(h, ex);
      asio::post(hex, [h = std::move(h), taken]() mutable { std::move(h)(taken); });
    };
    std::unique_lock lock(impl->mutex);
    // A closed semaphore answers at once with false, even when permits are free.
    if (impl->closed || impl->free > 0) {
      const bool taken = !impl->closed;
      if (taken) {
        --impl->free;
        ++impl->in_use;
      }
      lock.unlock();
      resume(taken);
      return;
    }
    const auto id = ++impl->next_id;
    impl->waiters.push_back({id, std::move(resume)});
    lock.unlock();
    if (slot.is_connected()) {
      // A weak pointer, because the handler stored in Impl owns the slot's coroutine and a strong
      // one could keep both alive.
      std::weak_ptr<Impl> weak = impl;
      slot.assign([weak, id](asio::cancellation_type) {
        if (auto s = weak.lock())
          if (auto r = s->take(id)) (*r)(false);
      });
    }
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(std::move(initiate),
                                                                                     asio::use_awaitable);
}

bool Semaphore::try_acquire() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed || impl_->free == 0) return false;
  --impl_->free;
  ++impl_->in_use;
  return true;
}

void Semaphore::release() {
  std::unique_lock lock(impl_->mutex);
  // A release without a matching acquire is ignored, so free cannot grow past the original count.
  if (impl_->in_use == 0) return;
  if (impl_->waiters.empty()) {
    --impl_->in_use;
    ++impl_->free;
    return;
  }
  // in_use stays unchanged here: with one permit and one waiter it reads 1 before and after.
  auto next = std::move(impl_->waiters.front().resume);  // the permit changes hands
  impl_->waiters.pop_front();
  lock.unlock();
  next(true);
}

void Semaphore::close() {
  std::list<Impl::Waiter> refused;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->closed = true;
    refused = std::move(impl_->waiters);
    impl_->waiters.clear();
  }
  for (auto& w : refused) w.resume(false);
}

std::size_t Semaphore::in_use() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->in_use;
}

}  // namespace tw::async
