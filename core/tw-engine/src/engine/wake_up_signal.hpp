#pragma once
/// A signal that wakes every task waiting on it when it is raised.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tw::engine {

/// A task counts as waiting from the moment it takes a ticket with `listen`, even before it
/// awaits `wait`; a raise while nobody listens is not remembered. Safe to use from any thread.
class WakeUpSignal {
public:
  struct Ticket {
    std::uint64_t generation = 0;
  };

  WakeUpSignal();
  WakeUpSignal(const WakeUpSignal&) = delete;
  WakeUpSignal& operator=(const WakeUpSignal&) = delete;
  /// Ends the waits still pending as cancelled.
  ~WakeUpSignal();

  /// Starts listening: every later raise wakes this ticket's wait.
  Ticket listen() const;
  /// Whether the signal was raised since the ticket was taken.
  bool raised_since(Ticket ticket) const;
  /// Completes once the signal was raised after `ticket` was taken (at once when that already
  /// happened); resumes on the awaiting coroutine's executor. A cancelled wait throws
  /// `system_error(operation_aborted)`.
  boost::asio::awaitable<void> wait(Ticket ticket);
  /// Wakes every current listener.
  void raise();

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tw::engine
