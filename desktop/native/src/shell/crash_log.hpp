#pragma once
/// The crash log: "crash.log" in a folder fixed at start-up, one entry per fatal failure (an
/// exception escaping a task, `std::terminate`, a fatal signal, a failed start-up). An entry is
/// "[" Unix seconds "] " description, a line feed, a backtrace and two line feeds.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace tw::shell {

/// Fixes the folder and installs the handlers: `std::terminate`, the fatal signals (SIGSEGV,
/// SIGBUS, SIGILL, SIGFPE, SIGABRT) and the process's hook for exceptions escaping tasks. The handlers
/// replace the defaults: nothing is printed elsewhere. Call once, early, on the main thread.
void install_crash_log(const std::filesystem::path& folder);

/// Appends one entry with a backtrace of the calling thread. Creates the folder when missing;
/// every failure is ignored.
void write_crash_log(const std::filesystem::path& folder, std::string_view description);

/// The folder given to `install_crash_log` (empty before).
const std::filesystem::path& crash_log_folder_installed();

/// Records an exception that escaped a task: one entry; the process goes on.
void record_task_failure(std::exception_ptr error) noexcept;

/// Records the failure and ends the process with exit code 101.
[[noreturn]] void fatal_error(std::string_view description);

/// One entry's text.
std::string crash_entry(std::int64_t unix_seconds, std::string_view description, std::string_view backtrace);

/// "what()" of a standard exception, or a note that the thrown value was of another type.
std::string describe_exception(std::exception_ptr error);

}  // namespace tw::shell
