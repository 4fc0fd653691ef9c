#pragma once
/// The bodies of the asynchronous commands built so far. Each runs as a task on the runtime;
/// its answer goes back to the page through the main thread.

#include "shell/command_table.hpp"

namespace tw::shell {

Task update_install(AsyncCall call, native::Offer offer);
/// The password hashing runs on the blocking pool, never on the thread that serves the window.
Task config_set_password(AsyncCall call, std::string password);
Task recording_export(AsyncCall call, std::string id);
Task local_roots(AsyncCall call);
Task local_list(AsyncCall call, std::string path);
Task files_roots(AsyncCall call, std::string id);
Task files_list(AsyncCall call, std::string id, std::string path);
Task transfer_start(AsyncCall call, std::string id, std::string direction, std::string source, std::string target,
                    std::string conflict);

}  // namespace tw::shell
