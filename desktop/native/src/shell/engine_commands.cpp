// The synchronous commands that forward to the engine.

#include "shell/sync_commands.hpp"

namespace tw::shell {
namespace {

Answer unavailable() { return fail(std::string(kNotAvailable)); }

}  // namespace

Answer window_close(Call& call) {
  const auto& setting = call.app.services().close_to_tray;
  if (close_requested(call.app, *call.window, setting && setting(call.state))) call.app.exit(0);
  return std::string("null");
}

Answer config_get(Call&) { return unavailable(); }
Answer config_set(Call&, json::Value) { return unavailable(); }
Answer config_set_password(Call&, std::string) { return unavailable(); }
Answer engine_identity(Call&) { return unavailable(); }
Answer engine_rotate_otp(Call&) { return unavailable(); }
Answer engine_attach_account(Call&, std::string, std::string, std::string) { return unavailable(); }
Answer engine_clear_account(Call&) { return unavailable(); }
Answer engine_connect(Call&, native::ConnectArgs) { return unavailable(); }
Answer engine_poll_events(Call&) { return unavailable(); }
Answer engine_respond_incoming(Call&, std::string, bool, native::PermsIn, bool) { return unavailable(); }
Answer engine_end_host_session(Call&, std::string) { return unavailable(); }
Answer engine_set_clipboard(Call&, std::string, bool) { return unavailable(); }
Answer engine_wake(Call&, std::string) { return unavailable(); }
Answer transfer_pause(Call&, std::uint64_t) { return unavailable(); }
Answer transfer_resume(Call&, std::uint64_t) { return unavailable(); }
Answer transfer_cancel(Call&, std::uint64_t) { return unavailable(); }
Answer transfers_clear(Call&) { return unavailable(); }
Answer transfers_list(Call&) { return unavailable(); }
Answer recordings_list(Call&) { return unavailable(); }
Answer recording_delete(Call&, std::string) { return unavailable(); }

}  // namespace tw::shell
