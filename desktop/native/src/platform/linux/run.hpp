#pragma once

#include <span>
#include <string>

#include "shell/frontend.hpp"
#include "shell/paths.hpp"
#include "tw/common/result.hpp"

namespace tw::engine {
struct RuntimeHandle;
}

namespace tw::shell {

class GtkShell;

/// The program: answers the exit code once the window layer has stopped.
int run(const EmbeddedFrontend& frontend, int argc, char** argv);

/// Puts the application behind `shell`: the secure store, the engine on `runtime` (its data
/// folder and options from `env`), the updater and the notification-area icon. Answers whether
/// the window starts hidden (`args` asks for it and the notification area can bring it back).
Result<bool> setup_app(GtkShell& shell, const Env& env, std::span<const std::string> args,
                       const engine::RuntimeHandle& runtime);

}  // namespace tw::shell
