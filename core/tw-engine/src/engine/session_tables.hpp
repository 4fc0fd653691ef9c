#pragma once
/// What the engine keeps of live sessions and waiting requests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/locked.hpp"
#include "recording/recording.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/engine/command_records.hpp"
#include "tw/engine/permissions.hpp"

namespace tw::session {
class ViewerSession;
}
namespace tw::transport {
class TransportSession;
}

namespace tw::engine {

/// The user's answer to an incoming request.
struct IncomingAnswer {
  bool accept = false;
  Permissions permissions;
  bool remember = false;
};

/// A viewer session to connect again after its host restarted.
struct ReconnectRequest {
  ConnectArgs args;
};

/// The host's answer to a recording request.
enum class RecordingAnswer {
  accepted,  ///< `RecordingChanged` {on: true}
  refused,   ///< `Denied` {feature: "recording"}
};

/// One live viewer session, shared by the engine's table, its tasks and the commands.
struct ViewerEntry {
  ConnectArgs args;  ///< what made the session, kept for a reconnect
  std::string peer_name;
  std::string peer_id;
  std::shared_ptr<session::ViewerSession> session;
  /// The session's own executor: its connection, streams and loops belong to it, so work on the
  /// connection (file requests, transfers) runs there.
  boost::asio::any_io_executor executor;
  /// The session's path; its path manager tells the active path.
  std::shared_ptr<transport::TransportSession> transport;
  /// Clipboard exchange on or off; starts as the host's grant.
  std::atomic<bool> clipboard_sync{false};
  std::atomic<std::uint64_t> frames_decoded{0};
  /// The recorder of a running recording; the clean-up waits for it.
  RecorderSlot recorder_handle;
  /// The waiting record start's end of its answer channel (one answer, then it is taken).
  Locked<async::Sender<RecordingAnswer>> recording_answer;
  /// Set while a record start runs, so that a second one is refused rather than racing it.
  std::atomic<bool> record_starting{false};
  /// A picture asked for by a screenshot: the frame forwarder copies the next one into the slot.
  std::atomic<bool> picture_wanted{false};
  Locked<std::shared_ptr<const common::Picture>> picture_slot;
  /// A reason set before the end that wins over the one the session loop finds.
  Locked<std::optional<std::string>> end_reason;
  std::atomic<bool> host_restarting{false};
};

/// One live hosted session.
struct HostSessionEntry {
  /// Starts closing the session's connection ("ended by the host"); never waits.
  std::function<void()> kill_switch;
  /// The host user's chat texts for the viewer.
  async::Sender<std::string> chat;
  /// Tells this session's entry from a newer session's under the same id.
  std::shared_ptr<const void> owner;
};

}  // namespace tw::engine
