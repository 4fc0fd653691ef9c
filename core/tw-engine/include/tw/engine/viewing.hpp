#pragma once
/// The viewer's road to a remote session and its end: the connect task, the clean-up of an ended
/// session and the reconnect of one whose host restarted.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tw/engine/command_records.hpp"
#include "tw/engine/session_tables.hpp"

namespace tw::engine {

class Engine;

/// Why a connect attempt failed: a fixed code ("error", "offline", "timeout", "denied",
/// "password_required", "wrong_password", "version_mismatch") and a text for the user.
struct ConnectError {
  std::string code;
  std::string message;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

/// Connects to the remote PC of `args`; the session runs and "session-started" is queued, or the
/// attempt fails.
boost::asio::awaitable<std::expected<void, ConnectError>> connect_to_device(std::shared_ptr<Engine> engine,
                                                                           ConnectArgs args);

/// The task `Engine::connect` starts: `connect_to_device`, its failure queued as "connect-failed".
boost::asio::awaitable<void> run_connect(std::shared_ptr<Engine> engine, ConnectArgs args, std::string request);

/// Ends the engine's record of a viewer session once: removes it, finishes a running recording,
/// tells the frame sink, cancels its transfers, asks for a reconnect after a host restart and
/// queues "session-ended" with `reason`. Nothing when the session was cleaned up already.
boost::asio::awaitable<void> cleanup_session(std::shared_ptr<Engine> engine, std::string id, std::string reason);

/// Connects a viewer session again after its host restarted.
boost::asio::awaitable<void> reconnect_task(std::shared_ptr<Engine> engine, ReconnectRequest request);

}  // namespace tw::engine
