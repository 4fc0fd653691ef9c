#pragma once
/// The bodies of the synchronous commands. Each runs on the main thread inside the dispatcher's
/// call with its arguments already read.

#include <cstdint>
#include <optional>
#include <string>

#include "shell/command_table.hpp"

namespace tw::shell {

Answer app_info(Call& call);
Answer window_minimize(Call& call);
Answer window_toggle_maximize(Call& call);
Answer window_close(Call& call);

Answer config_get(Call& call);
Answer config_set(Call& call, json::Value patch);

Answer secure_get(Call& call, std::string key);
Answer secure_set(Call& call, std::string key, std::string value);
Answer secure_remove(Call& call, std::string key);

Answer engine_identity(Call& call);
Answer engine_rotate_otp(Call& call);
Answer engine_attach_account(Call& call, std::string api_base, std::string access_token, std::string user_id);
Answer engine_clear_account(Call& call);
Answer engine_connect(Call& call, native::ConnectArgs args);
Answer engine_poll_events(Call& call);
Answer engine_respond_incoming(Call& call, std::string request, bool accept, native::PermsIn permissions,
                               bool remember);
Answer engine_end_host_session(Call& call, std::string id);
Answer engine_set_clipboard(Call& call, std::string id, bool on);
Answer engine_wake(Call& call, std::string mac);

Answer transfer_pause(Call& call, std::uint64_t id);
Answer transfer_resume(Call& call, std::uint64_t id);
Answer transfer_cancel(Call& call, std::uint64_t id);
Answer transfers_clear(Call& call);
Answer transfers_list(Call& call);

Answer recordings_list(Call& call);
Answer recording_delete(Call& call, std::string id);

Answer recording_release(Call& call);
Answer open_external_command(Call& call, std::string url);
Answer save_export_command(Call& call, std::string name, std::string content);
Answer update_last_result(Call& call);
Answer surface_set(Call& call, std::string id, std::optional<native::RectIn> rect);

/// The close-to-tray setting of the running engine (off without one).
bool close_to_tray_setting(AppState& state);

/// Whether the page's secure-storage commands may use `key`: never a key that reaches one of the
/// engine's own entries (device key seeds, the recording key, the permanent-password record).
bool page_secure_key(std::string_view key);

}  // namespace tw::shell
