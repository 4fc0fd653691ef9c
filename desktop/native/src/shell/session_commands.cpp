// The live-session commands: each looks its session up in the engine and hands it to the
// engine's session control, answering null or the one text the page shows.

#include <chrono>

#include "shell/async_commands.hpp"
#include "tw/engine/engine.hpp"
#include "tw/engine/session_control.hpp"
#include "tw/engine/viewing.hpp"

namespace tw::shell {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kNull = "null";

engine::ViewerLookup viewer_of(engine::Engine& e, std::string_view id) {
  auto entry = e.viewer_session(id);
  if (!entry) return std::unexpected(entry.error());
  if (!(*entry)->session) return fail("no such session");
  return (*entry)->session;
}

engine::HostChatLookup host_chat_of(engine::Engine& e, std::string_view id) {
  return e.host_sessions().with([&](const engine::Engine::HostSessionTable& table) -> engine::HostChatLookup {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    return it->second.chat;
  });
}

Answer null_or(const Result<void>& r) {
  if (!r) return std::unexpected(r.error());
  return std::string(kNull);
}

std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

Task engine_disconnect(AsyncCall call, std::string id) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  auto leave = engine::disconnect_viewer(e, id);
  co_await std::move(leave);
  co_return std::string(kNull);
}

Task engine_send_sas(AsyncCall, std::string id) { co_return null_or(engine::send_sas(id)); }

Task engine_set_quality(AsyncCall call, std::string id, std::string preset) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  const std::uint32_t max_fps = e->config().max_fps;
  auto queue = engine::set_quality(viewer_of(*e, id), std::move(preset), max_fps);
  co_return null_or(co_await std::move(queue));
}

Task engine_select_monitor(AsyncCall call, std::string id, std::uint32_t monitor) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  auto queue = engine::select_monitor(viewer_of(*e, id), monitor);
  co_return null_or(co_await std::move(queue));
}

Task engine_chat_send(AsyncCall call, std::string id, std::string text) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  auto send = engine::chat_send(viewer_of(*e, id), host_chat_of(*e, id), *e->events(), id, std::move(text),
                                unix_seconds());
  co_return null_or(co_await std::move(send));
}

Task engine_restart_remote(AsyncCall call, std::string id) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  auto queue = engine::restart_remote(viewer_of(*e, id));
  co_return null_or(co_await std::move(queue));
}

Task engine_set_privacy(AsyncCall call, std::string id, bool on) {
  auto e = call.state->engine;
  if (!e) co_return fail(std::string(kNotAvailable));
  auto queue = engine::set_privacy(viewer_of(*e, id), on);
  co_return null_or(co_await std::move(queue));
}

}  // namespace tw::shell
