#pragma once
/// Pieces of the program's start that need no window layer.

#include <span>
#include <string>
#include <string_view>

namespace tw::shell {

/// True when any argument (the program's own path included) is exactly "--minimized".
bool has_minimized_flag(std::span<const std::string> args);

/// Runs `work` on a thread whose stack reserves 8 MiB and waits for it. When the thread cannot
/// be created the process ends through the crash log; when `work` throws, a line goes to standard
/// error and the process exits with 101.
void run_on_large_stack(void (*work)(void*), void* arg);

}  // namespace tw::shell
