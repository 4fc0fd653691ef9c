#pragma once
/// Where an exception that escapes a task goes: one hook for the whole process.

#include <exception>
#include <functional>
#include <string>

namespace tw::async {

/// Receives a task's escaping exception (never a cancellation); may run on any thread.
using TaskFailureHook = std::function<void(std::exception_ptr)>;

/// Replaces the hook (an empty one restores the default, which writes to standard error).
void set_task_failure_hook(TaskFailureHook hook);

/// Hands `error` to the hook, unless it is a cancellation (Asio's `operation_aborted`).
void report_task_failure(std::exception_ptr error);

/// True when `error` is how a cancelled wait ends rather than a fault.
bool is_cancellation(std::exception_ptr error);

/// The exception's own text, for logs ("unknown exception" for what is not a std::exception).
std::string describe_exception(std::exception_ptr error);

}  // namespace tw::async
