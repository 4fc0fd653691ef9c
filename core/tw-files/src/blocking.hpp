#pragma once
// The blocking pool: file-system work runs there so that stream tasks never wait on a disk.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tw/files/error.hpp"

namespace tw::files::detail {

boost::asio::thread_pool& blocking_pool();

/// Runs `f` (which returns a FilesResult) on the blocking pool and resumes on the caller's
/// executor; a job that does not complete is "background task failed".
template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto ex = co_await asio::this_coro::executor;
  auto initiate = [f = std::move(f), ex](auto handler) mutable {
    // The caller's executor counts the job as outstanding work while it is away. That count
    // travels with the result and ends on the caller's thread: once the result is posted back the
    // pool thread touches nothing of the caller's, which may be gone right after.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    auto job = [f = std::move(f), handler = std::move(handler), work = std::move(work), ex]() mutable {
      R result = [&]() -> R {
        try {
          return f();
        } catch (...) {
          return R(std::unexpected(background_task_failed()));
        }
      }();
      auto back = [handler = std::move(handler), result = std::move(result), work = std::move(work)]() mutable {
        std::move(handler)(std::move(result));
      };
      asio::post(asio::prefer(ex, asio::execution::outstanding_work.untracked), std::move(back));
    };
    asio::post(blocking_pool(), std::move(job));
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace tw::files::detail
