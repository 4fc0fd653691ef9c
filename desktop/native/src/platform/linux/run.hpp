#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "shell/frontend.hpp"
#include "shell/paths.hpp"
#include "tw/common/result.hpp"

namespace tw::crypto {
class SecureStore;
}
namespace tw::engine {
class Engine;
struct RuntimeHandle;
}  // namespace tw::engine

namespace tw::shell {

class GtkShell;

/// The program: answers the exit code once the window layer has stopped.
int run(const EmbeddedFrontend& frontend, int argc, char** argv);

/// What the engine's set-up makes off the main thread.
struct StartedEngine {
  std::shared_ptr<crypto::SecureStore> store;
  std::shared_ptr<engine::Engine> engine;
};

/// The secure store and the engine on `runtime` (data folder and options from `env`); needs no
/// window layer and may run on any thread.
Result<StartedEngine> start_engine(const Env& env, const engine::RuntimeHandle& runtime);

/// The rest of the set-up on the main thread: the surface, the updater, the notification-area
/// icon, then the state registered (the commands held until then run). Answers whether the
/// window starts hidden (`args` asks for it, the settings allow it and the notification area
/// can bring it back).
Result<bool> finish_setup(GtkShell& shell, const Env& env, std::span<const std::string> args,
                          const engine::RuntimeHandle& runtime, StartedEngine started);

/// Puts the application behind `shell`: the secure store, the engine on `runtime` (its data
/// folder and options from `env`), the updater and the notification-area icon. Answers whether
/// the window starts hidden (`args` asks for it and the notification area can bring it back).
Result<bool> setup_app(GtkShell& shell, const Env& env, std::span<const std::string> args,
                       const engine::RuntimeHandle& runtime);

/// The program's start of `shell`: the start page's load first, the window shown (unless `args`
/// may keep it hidden: then once the settings are read), and the engine set up on the runtime's
/// blocking pool meanwhile. `on_setup` runs on the main thread with the set-up's outcome; the
/// main loop must run for it.
void start_app(GtkShell& shell, const Env& env, std::span<const std::string> args, const engine::RuntimeHandle& runtime,
               std::function<void(Result<bool>)> on_setup);

}  // namespace tw::shell
