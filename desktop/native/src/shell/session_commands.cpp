// The live-session commands: each hands its arguments to the engine's operation and answers null
// or the one text the page shows.

#include "shell/async_commands.hpp"
#include "tw/engine/engine.hpp"

namespace tw::shell {
namespace {

constexpr std::string_view kNull = "null";

// Success carries no value, so it becomes the JSON text null; a failure passes the engine's error
// on unchanged.
Answer null_or(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string(kNull);
}

}  // namespace

// Parameters arrive by value because the coroutine may be suspended after its caller has gone; a
// reference to the id could dangle by then.
Task engine_disconnect(AsyncCall call, std::string id) {
  // Copied into the coroutine's own frame, so the engine tested on the next line is the one used,
  // even if the state's member changes during a suspension.
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  // Nothing is read from the awaited call, so the page gets null once it completes.
  co_await e->disconnect(std::move(id));
  co_return std::string(kNull);
}

// The operation is static and needs no running engine, hence no kNotAvailable answer and no
// suspension.
Task engine_send_sas(AsyncCall, std::string id) { co_return null_or(engine::Engine::send_sas(id)); }

Task engine_set_quality(AsyncCall call, std::string id, std::string preset) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return null_or(co_await e->set_quality(std::move(id), std::move(preset)));
}

Task engine_select_monitor(AsyncCall call, std::string id, std::uint32_t monitor) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return null_or(co_await e->select_monitor(std::move(id), monitor));
}

Task engine_chat_send(AsyncCall call, std::string id, std::string text) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return null_or(co_await e->chat_send(std::move(id), std::move(text)));
}

Task engine_restart_remote(AsyncCall call, std::string id) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return null_or(co_await e->restart_remote(std::move(id)));
}

Task engine_set_privacy(AsyncCall call, std::string id, bool on) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return null_or(co_await e->set_privacy(std::move(id), on));
}

}  // namespace tw::shell
