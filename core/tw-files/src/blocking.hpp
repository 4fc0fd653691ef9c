#pragma once
// The blocking pool: file-system work runs there so that stream tasks never wait on a disk.

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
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
  using R = std::invoke_result_t<F&>;
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  // The caller's executor counts the job as outstanding work, so its run() does not return while
  // the job is away on the pool.
  auto work = boost::asio::prefer(co_await boost::asio::this_coro::executor,
                                  boost::asio::execution::outstanding_work.tracked);
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ep, r] = co_await boost::asio::co_spawn(blocking_pool().get_executor(), std::move(job), token);
  (void)work;
  if (ep) co_return R(std::unexpected(background_task_failed()));
  co_return std::move(r);
}

}  // namespace tw::files::detail
