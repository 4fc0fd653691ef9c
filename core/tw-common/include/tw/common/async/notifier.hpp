#pragma once
/// Wakes every coroutine waiting on it; for state guarded by one executor.

#include <list>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace tw::async {

/// Waiters re-check their condition after waking, so a notification with nobody waiting is simply
/// dropped. Used from its executor only. (Waiters are kept in a list rather than on an Asio timer:
/// every timer change costs a system call, and a notifier wakes on every packet.)
class Notifier {
public:
  /// Resumes waiters through `ex`.
  explicit Notifier(const boost::asio::any_io_executor& ex) : ex_(ex) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  /// True when the awaiting coroutine was cancelled rather than notified.
  boost::asio::awaitable<bool> wait();
  /// Wakes every current waiter.
  void notify();

private:
  struct Waiter {
    boost::asio::any_completion_handler<void(bool)> handler;
    boost::asio::cancellation_slot slot;
  };
  boost::asio::any_io_executor ex_;
  std::list<Waiter> waiters_;
};

}  // namespace tw::async
