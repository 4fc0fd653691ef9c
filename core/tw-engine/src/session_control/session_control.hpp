#pragma once
/// The engine's side of the live-session commands: end a viewer session, Ctrl+Alt+Del, quality,
/// monitor, chat, restart and privacy mode. Each queues one request for the other PC and answers
/// once it is queued, never waiting for the other PC; the other PC checks the session's
/// permissions itself. A failure carries the one text the page shows.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "events/event_log.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/result.hpp"

namespace tw::session {
class ViewerSession;
}

namespace tw::engine {

class EventLog;

/// The command's viewer session as the engine's table gave it ("no such session" when absent).
using ViewerLookup = Result<std::shared_ptr<session::ViewerSession>>;

/// The chat queue of the session hosted on this PC under the command's id; none when there is no
/// such hosted session.
using HostChatLookup = std::optional<async::Sender<std::string>>;

inline constexpr std::string_view kSasNeedsService =
    "Ctrl+Alt+Del needs the Tarnwick service on the remote PC (unattended access)";
inline constexpr std::string_view kEmptyMessage = "empty message";
inline constexpr std::string_view kMessageTooLong = "that message is too long";
inline constexpr std::string_view kSessionHasEnded = "the session has ended";
/// The reason "session-ended" gives when the user ended the session.
inline constexpr std::string_view kYouDisconnected = "you disconnected";

/// engine_disconnect: leaves a running session (`Bye`, then the connection closes 50 ms later
/// with code 0 and "viewer left"), then runs the engine's clean-up of it with the reason "you
/// disconnected". Never fails; an unknown id only runs the clean-up, which finds nothing.
boost::asio::awaitable<void> disconnect(ViewerLookup session,
                                        std::function<boost::asio::awaitable<void>(std::string reason)> cleanup);

/// engine_send_sas: always the text that Ctrl+Alt+Del needs the service on the other PC, whatever
/// the id.
Result<void> send_sas(std::string_view id);

/// engine_set_quality: `SetQuality` {preset as given, this PC's max_fps}.
boost::asio::awaitable<Result<void>> set_quality(ViewerLookup session, std::string preset, std::uint32_t max_fps);
/// engine_select_monitor: `SelectMonitor` {monitor}, unchecked here.
boost::asio::awaitable<Result<void>> select_monitor(ViewerLookup session, std::uint32_t monitor);
/// engine_restart_remote: `Restart`.
boost::asio::awaitable<Result<void>> restart_remote(ViewerLookup session);
/// engine_set_privacy: `SetPrivacy` {on}.
boost::asio::awaitable<Result<void>> set_privacy(ViewerLookup session, bool on);

/// A chat line as sent: white space (Unicode White_Space) trimmed at both ends; "empty message"
/// when nothing is left, "that message is too long" above 4096 bytes.
Result<std::string> chat_text(std::string_view text);

/// engine_chat_send: the text's checks first (also for an unknown id), then `Chat` for the viewer
/// session, else the hosted session's chat queue ("the session has ended" once that session no
/// longer takes texts), else "no such session". Once sent, queues "chat" {id, "me", text,
/// `now`} in `events`.
boost::asio::awaitable<Result<void>> chat_send(ViewerLookup viewer, HostChatLookup host, EventLog& events,
                                               std::string id, std::string text, std::uint64_t now);

}  // namespace tw::engine
