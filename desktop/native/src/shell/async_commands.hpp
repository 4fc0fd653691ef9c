#pragma once
/// The bodies of the asynchronous commands built so far. Each runs as a task on the runtime;
/// its answer goes back to the page through the main thread.

#include "shell/command_table.hpp"

namespace tw::shell {

Task update_install(AsyncCall call, native::Offer offer);
/// The password hashing runs on the blocking pool, never on the thread that serves the window.
Task config_set_password(AsyncCall call, std::string password);
Task local_roots(AsyncCall call);
Task local_list(AsyncCall call, std::string path);
Task files_roots(AsyncCall call, std::string id);
Task files_list(AsyncCall call, std::string id, std::string path);
Task transfer_start(AsyncCall call, std::string id, std::string direction, std::string source, std::string target,
                    std::string conflict);

// The live-session commands (the session is looked up by `id` in the engine).
Task engine_disconnect(AsyncCall call, std::string id);
Task engine_send_sas(AsyncCall call, std::string id);
Task engine_set_quality(AsyncCall call, std::string id, std::string preset);
Task engine_select_monitor(AsyncCall call, std::string id, std::uint32_t monitor);
Task engine_chat_send(AsyncCall call, std::string id, std::string text);
Task engine_restart_remote(AsyncCall call, std::string id);
Task engine_set_privacy(AsyncCall call, std::string id, bool on);

// Screenshots and recordings of a live session, and the MP4 export of a stored recording.
Task engine_screenshot(AsyncCall call, std::string id);
Task engine_record_start(AsyncCall call, std::string id);
Task engine_record_stop(AsyncCall call, std::string id);
Task recording_export(AsyncCall call, std::string id);

}  // namespace tw::shell
