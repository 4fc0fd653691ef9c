#pragma once
/// The viewer's road to a remote session and its end: the connect task, the session's run (frames,
/// statistics, clipboard, the host's notices), the clean-up of an ended session and the reconnect
/// of one whose host restarted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control_plane/cp_client.hpp"
#include "engine/session_tables.hpp"
#include "tw/engine/command_records.hpp"
#include "tw/session/protocol/errors.hpp"

namespace tw::engine {

class EngineParts;

/// Why a connect attempt failed: a fixed code ("error", "offline", "timeout", "denied",
/// "password_required", "wrong_password", "version_mismatch") and a text for the user.
struct ConnectError {
  std::string code;
  std::string message;
  friend bool operator==(const ConnectError&, const ConnectError&) = default;
};

/// The service's answer to the session request as the user sees it: 404 "No device with that
/// ID.", 409 "offline" "That device is offline.", 429 "Too many attempts. Wait a minute and try
/// again.", another status its message, no answer the network's text.
ConnectError connect_error_text(const CpError& error);

/// The handshake's failure as the user sees it: the host's rejection by what it speaks of
/// ("requires a password", "password" in any case or "locked", "version", else "denied"); any
/// other failure "error" with its display text.
ConnectError session_error_code(const session::SessionError& error);

/// How long each stage of a successful connect took.
struct ConnectTimings {
  std::chrono::nanoseconds service{};    ///< checks, keys, relays, the request, the service's answer
  std::chrono::nanoseconds path{};       ///< the transport and the candidate exchange
  std::chrono::nanoseconds handshake{};  ///< the QUIC connection and the path report
  std::chrono::nanoseconds admission{};  ///< Hello, the password exchange, Welcome
};

/// Connects to the remote PC of `args`: the session runs, its entry is in the engine's table and
/// "session-started" is queued; or the attempt fails, holding nothing. `timings`, when given, is
/// filled on success. The attempt, and the session it starts, run on an executor of their own
/// (`EngineParts::session_executor`), whoever awaits it.
boost::asio::awaitable<std::expected<void, ConnectError>> connect_to_device(std::shared_ptr<EngineParts> engine,
                                                                            ConnectArgs args,
                                                                            ConnectTimings* timings = nullptr);

/// The task `Engine::connect` starts: `connect_to_device`, its failure queued as "connect-failed".
boost::asio::awaitable<void> run_connect(std::shared_ptr<EngineParts> engine, ConnectArgs args, std::string request);

/// Ends the engine's record of a viewer session once: removes it, finishes a running recording,
/// tells the frame sink, cancels its transfers, asks for a reconnect after a host restart, tells
/// the service and queues "session-ended" with `reason`. Nothing when the session was cleaned up
/// already. With `only`, the entry is removed only when it is that one: a session's own end never
/// removes a newer session that took its id.
boost::asio::awaitable<void> cleanup_session(std::shared_ptr<EngineParts> engine, std::string id, std::string reason,
                                             std::shared_ptr<ViewerEntry> only = nullptr);

/// engine_disconnect: leaves the session (`Bye`, then the close) and cleans it up with the reason
/// "you disconnected", which wins over whatever end the session's own loop sees first.
boost::asio::awaitable<void> disconnect_viewer(std::shared_ptr<EngineParts> engine, std::string id);

/// How often a viewer session's statistics go out (and its clipboard is looked at).
inline constexpr std::chrono::milliseconds kStatsPeriod{500};
/// The longest clipboard text sent to the host.
inline constexpr std::size_t kClipboardLimit = 262'144;
/// A reconnect's first wait, its attempts and the pause between them.
inline constexpr std::chrono::seconds kReconnectFirstWait{10};
inline constexpr std::uint32_t kReconnectAttempts = 40;
inline constexpr std::chrono::seconds kReconnectPause{8};

/// Connects a viewer session again after its host restarted: after 10 s, up to 40 attempts 8 s
/// apart, each announced by "reconnecting"; a refusal ("denied", "wrong_password",
/// "password_required") ends it with "connect-failed" (empty request), the 40th failure with
/// "reconnect-failed"; a sign-out or the engine's shutdown ends it silently.
boost::asio::awaitable<void> reconnect_task(std::shared_ptr<EngineParts> engine, ReconnectRequest request);

}  // namespace tw::engine
