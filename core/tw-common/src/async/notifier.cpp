/*
 * Keeps suspended coroutines in a list and resumes them all at once with false, or a cancelled one
 * alone with true. No lock guards the list, so waiting, notifying and cancelling must not run at
 * the same time.
 */
#include "tw/common/async/notifier.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::async {

namespace asio = boost::asio;

asio::awaitable<bool> Notifier::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto it = waiters_.insert(waiters_.end(), Waiter{std::move(handler), slot});
        if (slot.is_connected()) {
          slot.assign([this, it](asio::cancellation_type) {
            auto h = std::move(it->handler);
            waiters_.erase(it);
            asio::post(ex_, [h = std::move(h)]() mutable { std::move(h)(true); });
          });
        }
      },
      asio::use_awaitable);
}

void Notifier::notify() {
  if (waiters_.empty()) return;
  auto woken = std::move(waiters_);
  waiters_.clear();
  for (auto& w : woken) {
    // The cancel callback holds an iterator into waiters_, so it is dropped before this entry
    // leaves for good.
    if (w.slot.is_connected()) w.slot.clear();
    asio::post(ex_, [h = std::move(w.handler)]() mutable { std::move(h)(false); });
  }
}

}  // namespace tw::async
