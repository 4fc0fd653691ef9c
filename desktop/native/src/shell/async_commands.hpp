#pragma once
/// The bodies of the asynchronous commands built so far. Each runs as a task on the runtime;
/// its answer goes back to the page through the main thread.

#include "shell/command_table.hpp"

namespace tw::shell {

Task update_install(AsyncCall call, native::Offer offer);

}  // namespace tw::shell
