#include "tw/common/async/task_failure.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

namespace tw::async {

namespace {

void write_to_stderr(std::exception_ptr error) {
  const auto text = "a task ended with an exception: " + describe_exception(error) + "\n";
  std::fputs(text.c_str(), stderr);
}

// A shared_ptr so that a report in progress keeps the hook it took while another thread sets a new one.
std::mutex hook_mutex;
std::shared_ptr<const TaskFailureHook> current_hook;

std::shared_ptr<const TaskFailureHook> hook() {
  std::lock_guard lock(hook_mutex);
  return current_hook;
}

}  // namespace

void set_task_failure_hook(TaskFailureHook h) {
  auto next = h ? std::make_shared<const TaskFailureHook>(std::move(h)) : nullptr;
  std::lock_guard lock(hook_mutex);
  current_hook = std::move(next);
}

bool is_cancellation(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == boost::asio::error::operation_aborted ||
           e.code() == boost::asio::experimental::error::channel_cancelled;
  } catch (const boost::asio::multiple_exceptions& e) {
    // Every branch of a cancelled `||` (a time limit, for one) ends this way.
    return is_cancellation(e.first_exception());
  } catch (...) {
    return false;
  }
}

std::string describe_exception(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_task_failure(std::exception_ptr error) {
  if (!error || is_cancellation(error)) return;
  if (auto h = hook()) {
    (*h)(error);
  } else {
    write_to_stderr(error);
  }
}

}  // namespace tw::async
