#pragma once
// What a session's path set-up takes from the engine, for the hosting and viewing flows.

#include <memory>

#include "paths/paths.hpp"
#include "tw/engine/settings.hpp"

namespace tw::engine {

class EngineParts;

/// The engine's account, time, TLS roots, task spawner and diagnostics, with the setting
/// `allow_direct` of `config`. Holds the engine weakly.
PathEnvironment engine_path_environment(const std::shared_ptr<EngineParts>& engine, const EngineConfig& config);

}  // namespace tw::engine
