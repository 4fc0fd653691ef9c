#pragma once
/// The signaling loop: while an account is attached it enrols this device, fetches the service's
/// keys, keeps one WebSocket to the service (reconnecting with a back-off), runs the heartbeat and
/// hands every incoming session request to the hosting flow. What the flows use of the connection
/// is in cp_signaling.hpp.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tw/common/async/time_source.hpp"
#include "tw/engine/engine_options.hpp"

namespace tw::engine {

class EngineParts;

/// The first back-off wait; it doubles after each failed round up to `kSignalingBackoffMax`, and
/// comes back to this after a connection has opened.
inline constexpr std::chrono::seconds kSignalingBackoffStart{1};
inline constexpr std::chrono::seconds kSignalingBackoffMax{60};
/// The longest the WebSocket may take to open (TCP, TLS and the upgrade).
inline constexpr std::chrono::seconds kSignalingOpenLimit{15};
/// How often the loop looks for an account while none is attached (an attach wakes it at once).
inline constexpr std::chrono::seconds kSignalingIdleWait{5};

/// Runs until the engine shuts down. Attaching or clearing the account wakes its waits; clearing it
/// or attaching another user also ends the live connection and its heartbeat (a token refresh for
/// the same user keeps them; the new token is used from the next connection on).
boost::asio::awaitable<void> signaling_loop(std::shared_ptr<EngineParts> engine);

}  // namespace tw::engine
