/*
 * Gathers what a session's path set-up needs from the engine. Plain settings and TLS roots are
 * copied at the call, while the account and task callbacks reach the engine through a weak
 * pointer, so a stored environment does not keep it alive.
 */
#include "paths/path_environment.hpp"

#include "control_plane/signaling_receiver.hpp"
#include "engine/engine_parts.hpp"

namespace tw::engine {

PathEnvironment engine_path_environment(const std::shared_ptr<EngineParts>& engine, const EngineConfig& config,
                                        boost::asio::any_io_executor executor) {
  PathEnvironment env;
  env.allow_direct = config.allow_direct;
  env.loopback_candidates = engine->loopback_candidates();
  env.relay_tls.extra_roots_pem = engine->cp_tls().extra_roots_pem;
  env.time = engine->signaling_options().time;
  std::weak_ptr<EngineParts> weak = engine;
  env.account = [weak]() -> std::optional<CpAccess> {
    auto e = weak.lock();
    if (!e) return std::nullopt;
    // Read at each call, so a sign-out or new token after set-up is seen.
    auto account = e->account().get();
    if (!account) return std::nullopt;
    return CpAccess{account->cp, account->access_token};
  };
  // The session-ready poll renews the relay tokens of the session's path manager, which belongs
  // to the session's executor.
  env.spawn = [weak, executor](boost::asio::awaitable<void> task) {
    if (auto e = weak.lock()) e->spawn_on(executor, std::move(task));
  };
  // Copied, so the callback needs no engine.
  auto diagnostic = engine->signaling_options().diagnostic;
  env.diagnostic = [diagnostic](std::string_view line) { detail::emit_diagnostic(diagnostic, line); };
  return env;
}

}  // namespace tw::engine
