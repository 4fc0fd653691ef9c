// The commands that forward to the engine, and the settings commands with the autostart entry.

#include "shell/async_commands.hpp"
#include "shell/sync_commands.hpp"
#include "tw/engine/config_file.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/engine/settings.hpp"
#include "tw/native/frontend_records.hpp"

namespace tw::shell {
namespace {

constexpr std::string_view kNull = "null";

// The engine may be absent while the state exists. The pointer is borrowed from the state, which
// keeps ownership.
Result<engine::Engine*> engine_of(AppState& state) {
  if (!state.engine) return fail(std::string(kNotAvailable));
  return state.engine.get();
}

// Declares engine_or and engine in the caller's scope and returns from the caller when there is no
// engine. It therefore goes once per scope, in functions that can return std::unexpected.
// Coroutines cannot use it, as they need co_return.
#define TW_ENGINE(call)                                      \
  auto engine_or = engine_of((call).state);                  \
  if (!engine_or) return std::unexpected(engine_or.error()); \
  engine::Engine& engine = **engine_or

// For engine calls without a result: success becomes the JSON text null, and an error passes
// through unchanged.
Answer null_or(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return std::string(kNull);
}

// The settings as the page sees them: start with the system is whether the entry exists.
std::string config_for_page(Call& call, engine::EngineConfig config) {
  // The stored value is overwritten with what the system reports now, so an entry removed outside
  // the application shows as off.
  config.start_with_windows = call.app.services().autostart.enabled();
  return engine::serialize_engine_config_ui(config);
}

// A missing member and one that is not a boolean both give the fallback.
bool boolean_member(const json::Value& patch, std::string_view key, bool fallback) {
  const json::Value* v = patch.find(key);
  return v != nullptr && v->as_bool() != nullptr ? *v->as_bool() : fallback;
}

}  // namespace

// Without an engine there is no setting to read, and the answer is false.
bool close_to_tray_setting(AppState& state) { return state.engine && state.engine->config().close_to_tray; }

Answer window_close(Call& call) {
  const auto& setting = call.app.services().close_to_tray;
  // An unset setting function counts as false. The application exits only when close_requested
  // returns true; otherwise the command just answers null.
  if (close_requested(call.app, *call.window, setting && setting(call.state))) call.app.exit(0);
  return std::string(kNull);
}

Answer config_get(Call& call) {
  TW_ENGINE(call);
  return config_for_page(call, engine.config());
}

// The whole patch is checked before the autostart entry is touched, so a refused patch changes
// nothing at all.
Answer config_set(Call& call, json::Value patch) {
  TW_ENGINE(call);
  // A copy taken before the change: it supplies the old start_minimized when the patch leaves that
  // out.
  const engine::EngineConfig current = engine.config();
  // Both keys affect the autostart entry, so either one leads here. A patch with neither goes
  // straight to the engine and leaves the entry alone.
  if (patch.is_object() && (patch.find("start_with_windows") != nullptr || patch.find("start_minimized") != nullptr)) {
    auto parsed = engine::deserialize_config_patch(patch);
    if (!parsed) return std::unexpected(parsed.error());
    // Validation is given a copy, so current keeps the values the fallback below relies on.
    engine::EngineConfig trial = current;
    if (auto ok = engine::validate_config(trial, *parsed); !ok) return std::unexpected(ok.error());
    const Autostart& autostart = call.app.services().autostart;
    // The entry is written from both values together, so the one missing from the patch is taken
    // from its present state. With the entry present and a patch of only start_minimized true,
    // this gives enable true and minimized true, and the entry is set again with the new choice.
    const bool enable = boolean_member(patch, "start_with_windows", autostart.enabled());
    const bool minimized = boolean_member(patch, "start_minimized", current.start_minimized);
    // When the entry cannot be changed the command stops here, before the engine's configuration
    // is touched.
    if (auto r = autostart.set(enable, minimized); !r) return std::unexpected(r.error());
  }
  auto applied = engine.apply_config_patch(patch);
  if (!applied) return std::unexpected(applied.error());
  // Answers with the configuration the engine returned, not with the patch, so the page sees the
  // values in force.
  return config_for_page(call, *applied);
}

// A coroutine, so the engine check is written out with co_return. The password is taken by value
// and moved on, so it does not depend on the caller's string while the task is suspended.
Task config_set_password(AsyncCall call, std::string password) {
  if (!call.state->engine) co_return fail(std::string(kNotAvailable));
  auto config = co_await call.state->engine->set_permanent_password(std::move(password));
  if (!config) co_return fail(config.error());
  co_return engine::serialize_engine_config_ui(*config);
}

Answer engine_identity(Call& call) {
  TW_ENGINE(call);
  auto id = engine.identity();
  if (!id) return std::unexpected(id.error());
  // Answers are JSON text, so results are serialized rather than returned as plain strings.
  return json::to_text(*id);
}

Answer engine_rotate_otp(Call& call) {
  TW_ENGINE(call);
  auto otp = engine.rotate_one_time_password();
  if (!otp) return std::unexpected(otp.error());
  return json::to_text(*otp);
}

Answer engine_attach_account(Call& call, std::string api_base, std::string access_token, std::string user_id) {
  TW_ENGINE(call);
  // A refused address keeps no account: the page learns why instead of waiting for a sign-in
  // that never reaches the service.
  if (auto attached = engine.attach_account(std::move(api_base), std::move(access_token), std::move(user_id));
      !attached) {
    return std::unexpected(attached.error());
  }
  return std::string(kNull);
}

Answer engine_clear_account(Call& call) {
  TW_ENGINE(call);
  engine.clear_account();
  return std::string(kNull);
}

Answer engine_connect(Call& call, native::ConnectArgs args) {
  TW_ENGINE(call);
  // The arguments are moved into the engine and must not be read after this line. The returned id
  // is the page's answer.
  auto id = engine.connect(std::move(args));
  if (!id) return std::unexpected(id.error());
  return json::to_text(*id);
}

Answer engine_poll_events(Call& call) {
  TW_ENGINE(call);
  const auto events = engine.poll_events();
  return engine::serialize_engine_events(events);
}

Answer engine_respond_incoming(Call& call, std::string request, bool accept, native::PermsIn permissions,
                               bool remember) {
  TW_ENGINE(call);
  // The page gets null on success, or the engine's error as a rejection.
  return null_or(engine.respond_incoming(request, accept, permissions, remember));
}

Answer engine_end_host_session(Call& call, std::string id) {
  TW_ENGINE(call);
  // False is an ordinary answer, not an error: the promise resolves either way, and only a missing
  // engine rejects it.
  return std::string(engine.end_host_session(id) ? "true" : "false");
}

Answer engine_set_clipboard(Call& call, std::string id, bool on) {
  TW_ENGINE(call);
  return null_or(engine.set_clipboard(id, on));
}

Answer engine_wake(Call& call, std::string mac) {
  TW_ENGINE(call);
  auto sent = engine.wake(mac);
  if (!sent) return std::unexpected(sent.error());
  // The digits of a number are already valid JSON, so a count of 3 is answered as 3 without a
  // serializer.
  return std::to_string(*sent);
}

// Pause, resume and cancel share one form: the id goes to the engine and the answer is null
// whatever the id was. Only a missing engine is reported as an error.
Answer transfer_pause(Call& call, std::uint64_t id) {
  TW_ENGINE(call);
  engine.transfer_pause(id);
  return std::string(kNull);
}
Answer transfer_resume(Call& call, std::uint64_t id) {
  TW_ENGINE(call);
  engine.transfer_resume(id);
  return std::string(kNull);
}
Answer transfer_cancel(Call& call, std::uint64_t id) {
  TW_ENGINE(call);
  engine.transfer_cancel(id);
  return std::string(kNull);
}
Answer transfers_clear(Call& call) {
  TW_ENGINE(call);
  engine.transfers_clear();
  return std::string(kNull);
}
Answer transfers_list(Call& call) {
  TW_ENGINE(call);
  const auto list = engine.transfers_list();
  return native::serialize_transfer_list(list);
}

Answer recordings_list(Call& call) {
  TW_ENGINE(call);
  return engine::serialize_recording_list(engine.list_recordings());
}

Answer recording_delete(Call& call, std::string id) {
  TW_ENGINE(call);
  // Errors from the deletion reach the page through null_or, unlike the transfer commands above,
  // which have none to pass on.
  return null_or(engine.delete_recording(id));
}

}  // namespace tw::shell
