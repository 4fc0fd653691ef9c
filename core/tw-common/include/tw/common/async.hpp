#pragma once
/// The async toolkit: every library owns its tasks, waits and blocking calls through these.
///
/// - `channel.hpp`: `Sender`/`Receiver`/`make_channel`, a queue between tasks and threads.
/// - `task_group.hpp`: `TaskGroup`, the tasks of one owner; `task_failure.hpp`: the one hook
///   that an escaping exception goes to (standard error unless the application sets its own).
/// - `time_source.hpp`: `TimeSource` (steady or `VirtualTime`); `timeout.hpp`: `with_timeout`,
///   `sleep_for`.
/// - `semaphore.hpp`: `Semaphore`; `blocking_pool.hpp`: `BlockingPool`, `run_blocking`.
/// - `notifier.hpp`: `Notifier`, wake-all for state owned by one executor.
///
/// Asio's own primitives are used where they do the job: `co_spawn` with cancellation slots
/// under the task group, `steady_timer` under the steady time source, the awaitable `||`
/// under `with_timeout`, `thread_pool` under the blocking pool. Where they do not:
/// - Asio's channels end only by an explicit `close` and have no blocking receive with a time
///   limit; ours ends for the receiver when the last sender goes and for the senders when the
///   receiver goes, which is how a session's threads and tasks learn that the other side ended,
///   and a decode thread waits on it with `recv_for`.
/// - Asio has no task group: `co_spawn` leaves ownership, cancellation of many tasks and
///   waiting for their end to each caller, and `detached` drops an escaping exception.
/// - An Asio timer's clock is a type with a static `now()`, so virtual time would be process-wide
///   and the reactor would still sleep in real time; `TimeSource` is an object a session is
///   given, and `VirtualTime` resumes its sleepers the moment a test advances it.
/// - Closing Asio's `concurrent_channel` completes waiting receivers only: a semaphore built on
///   it (send takes a permit) leaves its waiters waiting for ever once closed.
/// - A notifier would be a timer set to "never" and cancelled to wake, a system call per packet.
///
/// The one coroutine rule. GCC 12.2 destroys twice (a double free under AddressSanitizer) a
/// temporary built inside a `co_await` operand when it is a lambda (capturing, or turned into a
/// `std::function`) or an aggregate made by a braced initializer (`co_await f(T{a, b})`,
/// `co_await f({a, b})`, by value or by `const&`). It handles a temporary with a user-declared
/// constructor, a `std::string` temporary, an aggregate returned by a call, a `std::function` made
/// from a named lambda, `timer.async_wait(use_awaitable)` and `(a() || b())`. An aggregate
/// default argument (`f(Options o = {})` called as `co_await f()`) is built in the operand too and
/// fails the same way; a default made by a constructor (`std::string s = std::string(3, 'x')`)
/// does not. So: no lambda and no braced initializer inside a `co_await` operand: build those in
/// a named local first, await everything else inline; an awaitable function takes options
/// through an overload, not a braced default. tests/lint checks every source of the tree for
/// both. The lint cannot see one more trigger, an aggregate made with parentheses (`T(a, b)`,
/// C++20): write aggregates with braces.

#include "tw/common/async/blocking_pool.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/async/notifier.hpp"
#include "tw/common/async/semaphore.hpp"
#include "tw/common/async/task_failure.hpp"
#include "tw/common/async/task_group.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/common/async/timeout.hpp"
