#pragma once
/// Drives a test's coroutine to its end on the test's own io_context.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tw::io::testing {

/// Runs `io` until `task` has finished and returns its result (or rethrows what it threw). Other
/// tasks may still be waiting then; the io_context keeps waiting meanwhile for work away on other
/// threads (a blocking pool) to come back.
template <class T>
T run_until_done(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr error;
  bool finished = false;
  auto body = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body, [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  auto guard = boost::asio::make_work_guard(io);
  io.restart();
  while (!finished) io.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace tw::io::testing
