#pragma once
/// A queue between tasks and threads: many senders, one receiver, bounded or unbounded.
///
/// Coroutines wait on it (`send`, `recv`); threads use the non-waiting forms or wait with a time
/// limit (`recv_for`). The channel ends for the receiver once every `Sender` is gone and the
/// buffer is empty; it ends for the senders as soon as the `Receiver` is gone or closed. Waiting
/// coroutines honour Asio cancellation (they complete with `operation_aborted` and nothing is
/// taken or queued).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tw::async {

inline constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

enum class TrySend { sent, full, closed };
enum class RecvStatus { item, empty, closed };

namespace detail {

/// Coroutines waiting on a channel; each is resumed on its own executor.
class Waiters {
public:
  /// Posts the waiter's completion to its executor.
  using Handler = std::move_only_function<void(boost::system::error_code)>;

  struct Entry {
    std::uint64_t id;
    Handler handler;
  };

  std::uint64_t add(Handler h) {
    const auto id = ++next_id_;
    list_.push_back({id, std::move(h)});
    return id;
  }
  /// Removes the waiter `id`, if it is still waiting.
  std::optional<Handler> take(std::uint64_t id) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (it->id == id) {
        auto h = std::move(it->handler);
        list_.erase(it);
        return h;
      }
    }
    return std::nullopt;
  }
  std::list<Entry> take_all() { return std::exchange(list_, {}); }

  static void complete(Handler h, boost::system::error_code ec = {}) { h(ec); }

  template <class CompletionHandler>
  static Handler erase(CompletionHandler handler) {
    auto ex = boost::asio::get_associated_executor(handler);
    return [h = std::move(handler), ex](boost::system::error_code ec) mutable {
      boost::asio::post(ex, boost::asio::append(std::move(h), ec));
    };
  }

private:
  std::list<Entry> list_;
  std::uint64_t next_id_ = 0;
};

template <class T>
struct ChannelState : std::enable_shared_from_this<ChannelState<T>> {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::condition_variable items_cv;  // for threads waiting in recv_for
  std::deque<T> buffer;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_closed = false;
  Waiters recv_waiters;
  Waiters send_waiters;

  bool senders_gone() const { return senders == 0; }

  // Called with the lock held; hands the wake-ups out after the caller unlocks.
  std::list<Waiters::Entry> wake_receivers() {
    items_cv.notify_all();
    return recv_waiters.take_all();
  }
  std::list<Waiters::Entry> wake_senders() { return send_waiters.take_all(); }

  static void fire(std::list<Waiters::Entry> entries) {
    for (auto& e : entries) Waiters::complete(std::move(e.handler));
  }

  /// Completes once `ready()` holds (checked under the lock), or with `operation_aborted`.
  template <class Ready, class Token>
  auto async_wait(Waiters ChannelState::*which, Ready ready, Token&& token) {
    auto self = this->shared_from_this();
    auto init = [self, which, ready](auto handler) {
      std::unique_lock lock(self->mutex);
      if (ready(*self)) {
        lock.unlock();
        Waiters::complete(Waiters::erase(std::move(handler)));
        return;
      }
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      const auto id = ((*self).*which).add(Waiters::erase(std::move(handler)));
      if (slot.is_connected()) {
        std::weak_ptr<ChannelState> weak = self;
        slot.assign([weak, which, id](boost::asio::cancellation_type) {
          auto s = weak.lock();
          if (!s) return;
          std::unique_lock l(s->mutex);
          auto h = ((*s).*which).take(id);
          l.unlock();
          if (h) Waiters::complete(std::move(*h), boost::asio::error::operation_aborted);
        });
      }
    };
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(init, token);
  }

  template <class Ready>
  boost::asio::awaitable<boost::system::error_code> wait(Waiters ChannelState::*which, Ready ready) {
    auto ec_tuple = co_await async_wait(which, ready, boost::asio::as_tuple(boost::asio::use_awaitable));
    auto ec = std::move(std::get<0>(ec_tuple));
    co_return ec;
  }
};

}  // namespace detail

template <class T>
class Receiver;

/// One sending end; copies are further senders.
template <class T>
class Sender {
public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
  Sender(const Sender& o) : state_(o.state_) { attach(); }
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return state_ != nullptr; }

  /// Drops this sending end.
  void reset() {
    if (!state_) return;
    auto s = std::exchange(state_, nullptr);
    std::unique_lock lock(s->mutex);
    if (--s->senders == 0) {
      auto wake = s->wake_receivers();
      lock.unlock();
      detail::ChannelState<T>::fire(std::move(wake));
    }
  }

  /// Queues `item` only when there is room now.
  TrySend try_send(T item) {
    if (!state_) return TrySend::closed;
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_closed) return TrySend::closed;
    if (state_->buffer.size() >= state_->capacity) return TrySend::full;
    state_->buffer.push_back(std::move(item));
    auto wake = state_->wake_receivers();
    lock.unlock();
    detail::ChannelState<T>::fire(std::move(wake));
    return TrySend::sent;
  }

  /// Queues `item`, waiting for room. False when the receiver is gone (the item is dropped);
  /// throws `system_error(operation_aborted)` when the wait is cancelled.
  boost::asio::awaitable<bool> send(T item) {
    auto s = state_;
    if (!s) co_return false;
    for (;;) {
      {
        std::unique_lock lock(s->mutex);
        if (s->receiver_closed) co_return false;
        if (s->buffer.size() < s->capacity) {
          s->buffer.push_back(std::move(item));
          auto wake = s->wake_receivers();
          lock.unlock();
          detail::ChannelState<T>::fire(std::move(wake));
          co_return true;
        }
      }
      auto room = [](const detail::ChannelState<T>& st) {
        return st.receiver_closed || st.buffer.size() < st.capacity;
      };
      auto ec = co_await s->wait(&detail::ChannelState<T>::send_waiters, room);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  /// True once the receiver is gone or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// The one receiving end. Dropping it closes the channel for every sender.
template <class T>
class Receiver {
public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return state_ != nullptr; }

  /// Refuses further items; those already queued can still be taken.
  void close() {
    if (!state_) return;
    std::unique_lock lock(state_->mutex);
    if (state_->receiver_closed) return;
    state_->receiver_closed = true;
    auto wake = state_->wake_senders();
    lock.unlock();
    detail::ChannelState<T>::fire(std::move(wake));
  }

  /// The next item; none once every sender is gone and nothing is left. Throws
  /// `system_error(operation_aborted)` when the wait is cancelled.
  boost::asio::awaitable<std::optional<T>> recv() {
    auto s = state_;
    if (!s) co_return std::nullopt;
    for (;;) {
      {
        std::unique_lock lock(s->mutex);
        if (auto item = pop(*s, lock)) co_return item;
        if (s->senders_gone()) co_return std::nullopt;
      }
      auto ready = [](const detail::ChannelState<T>& st) { return !st.buffer.empty() || st.senders_gone(); };
      auto ec = co_await s->wait(&detail::ChannelState<T>::recv_waiters, ready);
      if (ec) throw boost::system::system_error(ec);
    }
  }

  /// Takes an item if one is queued.
  std::pair<RecvStatus, std::optional<T>> try_recv() {
    if (!state_) return {RecvStatus::closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    if (auto item = pop(*state_, lock)) return {RecvStatus::item, std::move(item)};
    return {state_->senders_gone() ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
  }

  /// Blocks the calling thread for at most `limit` (for threads, never for coroutines).
  std::pair<RecvStatus, std::optional<T>> recv_for(std::chrono::nanoseconds limit) {
    if (!state_) return {RecvStatus::closed, std::nullopt};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (auto item = pop(*state_, lock)) return {RecvStatus::item, std::move(item)};
      if (state_->senders_gone()) return {RecvStatus::closed, std::nullopt};
      if (state_->items_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (auto item = pop(*state_, lock)) return {RecvStatus::item, std::move(item)};
        return {state_->senders_gone() ? RecvStatus::closed : RecvStatus::empty, std::nullopt};
      }
    }
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->buffer.size();
  }

private:
  // Pops under `lock`; a sender waiting for room is woken (after the lock is released by fire).
  static std::optional<T> pop(detail::ChannelState<T>& s, std::unique_lock<std::mutex>& lock) {
    if (s.buffer.empty()) return std::nullopt;
    std::optional<T> item(std::move(s.buffer.front()));
    s.buffer.pop_front();
    if (s.capacity != kUnbounded) {
      auto wake = s.wake_senders();
      if (!wake.empty()) {
        lock.unlock();
        detail::ChannelState<T>::fire(std::move(wake));
        lock.lock();
      }
    }
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

/// A new channel holding at most `capacity` items (`kUnbounded`: no limit).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tw::async
