#pragma once
/// A fair counting semaphore for tasks: waiters take permits in the order they asked.

#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tw::async {

/// `permits` permits; any thread may take or give one back.
class Semaphore {
public:
  /// A semaphore whose waiters are completed through `executor`.
  Semaphore(boost::asio::any_io_executor executor, std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  /// Takes a permit, waiting for one; false when the semaphore is closed or the wait cancelled.
  boost::asio::awaitable<bool> acquire();
  /// Takes a permit only if one is free now.
  bool try_acquire();
  /// Gives a permit back (one that was taken; extra calls are ignored).
  void release();
  /// Refuses every waiter and every later request.
  void close();
  /// Permits taken and not given back.
  std::size_t in_use() const;

private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with cancellation handlers
};

}  // namespace tw::async
