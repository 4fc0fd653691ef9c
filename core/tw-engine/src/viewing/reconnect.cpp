/*
 * Tries to restore a session by waiting once and then calling connect_to_device a limited number
 * of times, ending early on success, a final refusal, sign-out or shutdown.
 */
#include "engine/engine_parts.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {

namespace {

/// The refusals after which trying again cannot help.
bool final_refusal(const ConnectError& error) {
  return error.code == "denied" || error.code == "wrong_password" || error.code == "password_required";
}

}  // namespace

boost::asio::awaitable<void> reconnect_task(std::shared_ptr<EngineParts> engine, ReconnectRequest request) {
  const auto time = engine->signaling_options().time;
  co_await time->sleep_for(kReconnectFirstWait);
  for (std::uint32_t attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    if (engine->shutting_down()) co_return;
    // Asked anew each round, since the user may sign out during a pause; this exit pushes no
    // event.
    if (!engine->account().with([](const std::optional<Account>& a) { return a.has_value(); })) co_return;
    engine->events()->push({event::Reconnecting{request.args.remote_id, attempt}});
    auto outcome = co_await connect_to_device(engine, request.args);
    if (outcome) co_return;
    if (final_refusal(outcome.error())) {
      engine->events()->push({event::ConnectFailed{"", outcome.error().code, outcome.error().message}});
      co_return;
    }
    // Reached after codes such as "offline" or "timeout", also after the last attempt.
    co_await time->sleep_for(kReconnectPause);
  }
  engine->events()->push({event::ReconnectFailed{request.args.remote_id}});
}

}  // namespace tw::engine
