#pragma once
// File-system work runs on the blocking pool so that stream tasks never wait on a disk.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async/blocking_pool.hpp"
#include "tw/files/error.hpp"

namespace tw::files::detail {

/// Runs `f` (which returns a FilesResult) on the shared blocking pool and resumes on the caller's
/// executor; a job that throws is "background task failed".
template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto guarded = [f = std::move(f)]() mutable -> R {
    try {
      return f();
    } catch (...) {
      return R(std::unexpected(background_task_failed()));
    }
  };
  co_return co_await async::run_blocking(std::move(guarded));
}

}  // namespace tw::files::detail
