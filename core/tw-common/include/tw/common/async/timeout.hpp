#pragma once
/// A time limit on one await, and a pause, on the steady clock or an injected time source.

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tw/common/async/time_source.hpp"

namespace tw::async {

/// `op`'s result or, when `limit` on `time` passes first, none (and `op` is cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(TimeSource& time, boost::asio::awaitable<T> op,
                                                      std::chrono::nanoseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto wait = time.sleep_for(limit);
  auto result = co_await (std::move(op) || std::move(wait));
  if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
  co_return std::nullopt;
}

/// `with_timeout` on the steady clock.
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op, std::chrono::nanoseconds limit) {
  auto time = TimeSource::steady();
  co_return co_await with_timeout(*time, std::move(op), limit);
}

/// Waits `d` on the steady clock; throws `system_error(operation_aborted)` when cancelled.
boost::asio::awaitable<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace tw::async
