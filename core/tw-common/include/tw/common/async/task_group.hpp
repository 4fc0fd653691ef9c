#pragma once
/// The tasks one owner starts, cancels and waits for, so that none outlives its owner.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tw::async {

/// Coroutines spawned on one executor (a strand where several threads run it). `spawn` may be
/// called from any thread; cancellation is emitted on the executor. A task that ends with an
/// exception other than a cancellation reports it through `report_task_failure`.
class TaskGroup {
public:
  /// A group whose tasks run on `executor`.
  explicit TaskGroup(boost::asio::any_io_executor executor);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  /// Cancels every task; they end on the executor afterwards.
  ~TaskGroup();

  /// The executor the tasks run on.
  const boost::asio::any_io_executor& executor() const;

  /// Starts `task`; false, and it never runs, once the group is cancelled.
  bool spawn(boost::asio::awaitable<void> task);

  /// Cancels every task's current wait (terminal cancellation); later spawns are refused.
  void cancel_all();

  /// The tasks that have not ended yet.
  std::size_t size() const;

  /// Waits until every task has ended (this wait itself is not cancellable).
  boost::asio::awaitable<void> join();

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tw::async
