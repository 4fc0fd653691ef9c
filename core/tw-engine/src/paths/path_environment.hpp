#pragma once
// What a session's path set-up takes from the engine, for the hosting and viewing flows.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "paths/paths.hpp"
#include "tw/engine/settings.hpp"

namespace tw::engine {

class EngineParts;

/// The engine's account, time, TLS roots and diagnostics, with the setting `allow_direct` of
/// `config`; the tasks it starts are the engine's and run on the session's `executor`. Holds the
/// engine weakly.
PathEnvironment engine_path_environment(const std::shared_ptr<EngineParts>& engine, const EngineConfig& config,
                                        boost::asio::any_io_executor executor);

}  // namespace tw::engine
