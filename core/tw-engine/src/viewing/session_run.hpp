#pragma once
// The engine's tasks of one running viewer session, started by the connect.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control_plane/cp_signaling.hpp"
#include "engine/locked.hpp"
#include "engine/session_tables.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/async/time_source.hpp"
#include "tw/input/clipboard.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {

class EngineParts;

/// The size of the session's latest picture; starts as the host's Welcome says.
struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Counts every decoded picture, serves a pending screenshot request, keeps the size and hands the
/// picture to the frame sink. Ends when the decoding thread closes the queue.
boost::asio::awaitable<void> forward_viewer_frames(std::string id, async::Receiver<session::ViewerFrame> frames,
                                                   std::shared_ptr<ViewerEntry> entry,
                                                   std::shared_ptr<Locked<FrameSize>> size,
                                                   std::shared_ptr<EngineParts> engine);

/// Turns what the host tells the viewer into events, keeps both clipboards in step and publishes
/// "session-stats" every 500 ms; when the session ends, stops it and runs its clean-up.
boost::asio::awaitable<void> viewer_event_loop(std::string id, async::Receiver<session::SessionEvent> events,
                                               std::shared_ptr<ViewerEntry> entry,
                                               std::shared_ptr<Locked<FrameSize>> size,
                                               std::shared_ptr<EngineParts> engine,
                                               std::shared_ptr<input::ClipboardAccess> clipboard);

/// Leaves the session when the service ends it ("srv.session_ended"), with the service's reason
/// stored as the end reason. Ends with the session's connection (looked at every second) or the
/// subscription, which it releases.
boost::asio::awaitable<void> watch_viewer_session_end(std::shared_ptr<async::TimeSource> time,
                                                      CpSubscription subscription,
                                                      std::shared_ptr<session::ViewerSession> session,
                                                      std::shared_ptr<ViewerEntry> entry);

}  // namespace tw::engine
