#pragma once
/// Threads for calls that block (disk, X round trips, programs), awaited without holding up an
/// executor.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tw::async {

/// A fixed set of threads. Owners that want their own pass one in; the rest use `shared()`.
class BlockingPool {
public:
  /// A pool of `threads` threads.
  explicit BlockingPool(std::size_t threads);
  /// Waits for the jobs already queued.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  /// The process's pool of four threads.
  static std::shared_ptr<BlockingPool> shared();

  /// Queues `job` on a pool thread.
  void post(std::move_only_function<void()> job);

  /// Runs `f` on a pool thread and resumes on the caller's executor with its result (or rethrows
  /// what it threw). Not cancellable: `f` may refer to the caller's frame until it returns.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f);

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> BlockingPool::run(F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "a blocking call returns what it found");
  std::optional<R> result;
  std::exception_ptr error;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [this, &f, &result, &error, ex](auto handler) {
    // The caller's executor counts the job as outstanding work while it is away; that count ends
    // on the caller's side, so the pool thread touches nothing of the caller's after posting back.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    post([&f, &result, &error, ex, handler = std::move(handler), work = std::move(work)]() mutable {
      try {
        result.emplace(f());
      } catch (...) {
        error = std::current_exception();
      }
      auto back = [handler = std::move(handler), work = std::move(work)]() mutable { std::move(handler)(); };
      asio::post(asio::prefer(ex, asio::execution::outstanding_work.untracked), std::move(back));
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(initiate), asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

/// `BlockingPool::run` on `pool`, or on the shared pool when `pool` is null.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f, std::shared_ptr<BlockingPool> pool = nullptr) {
  if (!pool) pool = BlockingPool::shared();
  co_return co_await pool->run(std::move(f));
}

}  // namespace tw::async
