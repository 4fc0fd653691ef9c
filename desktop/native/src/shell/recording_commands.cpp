// The screenshot and recording commands of a live viewer session, and the export of a stored
// recording: each hands its arguments to the engine's operation and answers its value or text.

#include "shell/async_commands.hpp"
#include "tw/common/json_value.hpp"
#include "tw/engine/engine.hpp"

namespace tw::shell {
namespace {

constexpr std::string_view kNull = "null";

Answer null_or(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string(kNull);
}

Answer text_or(const Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return json::to_text(*r);
}

}  // namespace

Task engine_screenshot(AsyncCall call, std::string id) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return text_or(co_await e->screenshot(std::move(id)));
}

Task engine_record_start(AsyncCall call, std::string id) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return null_or(co_await e->record_start(std::move(id)));
}

Task engine_record_stop(AsyncCall call, std::string id) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return null_or(co_await e->record_stop(std::move(id)));
}

Task recording_export(AsyncCall call, std::string id) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  co_return text_or(co_await e->export_recording(std::move(id)));
}

}  // namespace tw::shell
