#pragma once
/// The viewer's side of one remote session on an authenticated connection: admission, then the
/// control writer and reader, round-trip sampling, input, and the video (and audio) paths.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/codec/decoder.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/result.hpp"
#include "tw/session/frame_sink.hpp"
#include "tw/session/protocol/errors.hpp"
#include "tw/session/protocol/messages.hpp"
#include "tw/session/protocol/video.hpp"

namespace tw::transport {
class Connection;
}

namespace tw::files {
class FilesConnection;
}

namespace tw::session {

struct ViewerConfig {
  std::string ticket;      ///< sent unchanged in `Hello`
  std::string session_id;  ///< sent in `Hello`, mixed into the password exchange's context
  std::optional<std::string> password;
  /// The longest wait for each answer of the host during admission.
  std::chrono::milliseconds step_timeout{20'000};
};

/// What the host says during the session, for the engine: the host's own messages, and the end.
namespace session_event {
struct Ended {
  std::string reason;
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace session_event

struct SessionEvent {
  using Clipboard = HostMsg::Clipboard;
  using MonitorChanged = HostMsg::MonitorChanged;
  using Denied = HostMsg::Denied;
  using Chat = HostMsg::Chat;
  using Restarting = HostMsg::Restarting;
  using PrivacyChanged = HostMsg::PrivacyChanged;
  using RecordingChanged = HostMsg::RecordingChanged;
  using Ended = session_event::Ended;
  std::variant<Clipboard, MonitorChanged, Denied, Chat, Restarting, PrivacyChanged, RecordingChanged, Ended> value;
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

/// The longest chat text either side sends, in bytes of UTF-8.
inline constexpr std::size_t kChatLimit = 4096;

/// The capacities of the channels the engine creates and drains.
inline constexpr std::size_t kFrameChannelSize = 8;
inline constexpr std::size_t kEventChannelSize = 32;
inline constexpr std::size_t kControlChannelSize = 256;

/// Decodes the host's audio packets; called with none to conceal a missing one.
class AudioDecoder {
public:
  virtual ~AudioDecoder() = default;
  virtual Result<std::vector<float>> decode(std::optional<std::span<const std::uint8_t>> packet) = 0;
};

/// Where decoded sound goes; the engine never gives one, so audio playout never starts there.
struct AudioOutput {
  std::unique_ptr<AudioDecoder> decoder;
  async::Sender<std::vector<float>> sink;
};

/// One access unit copied for a recording.
struct RecordedUnit {
  std::vector<std::uint8_t> data;
  std::uint64_t pts_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
};

/// The session's recording tap: empty, or the sending end of the recorder's channel.
class RecordingTap {
public:
  /// Installs a recorder's sending end, dropping any previous one.
  void fill(async::Sender<RecordedUnit> sender) {
    std::lock_guard lock(mutex_);
    sender_ = std::move(sender);
  }
  /// Drops the sending end, which ends the recorder's channel.
  void clear() {
    std::lock_guard lock(mutex_);
    sender_.reset();
  }
  /// Sends a copy of one frame when a recorder is attached; a failed send drops the copy.
  void offer(const VideoHeader& header, std::span<const std::uint8_t> payload) {
    std::lock_guard lock(mutex_);
    if (!sender_) return;
    (void)sender_.try_send(RecordedUnit{std::vector<std::uint8_t>(payload.begin(), payload.end()), header.pts_us,
                                        header.width, header.height, header.keyframe});
  }

private:
  std::mutex mutex_;
  async::Sender<RecordedUnit> sender_;
};

/// One running viewer session, shared by the engine's table, its per-session tasks and the
/// input path. Every operation may be called from any thread.
class ViewerSession {
public:
  /// Admission (`Hello`, the password exchange when asked, `Welcome`) and start. Must be awaited
  /// on the connection's executor, where the session's tasks then run.
  static boost::asio::awaitable<std::expected<std::shared_ptr<ViewerSession>, SessionError>> start(
      std::shared_ptr<transport::Connection> connection, ViewerConfig config,
      std::unique_ptr<codec::VideoDecoder> decoder, async::Sender<ViewerFrame> frame_tx,
      async::Sender<SessionEvent> event_tx, std::optional<AudioOutput> audio = std::nullopt);

  /// Ends the session's tasks; the decode thread stops at its next look at `stop`.
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  /// What `Welcome` said.
  const std::vector<MonitorInfo>& monitors() const;
  std::uint32_t monitor() const;
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t fps() const;
  const Permissions& permissions() const;

  /// The session's connection (file transfers open their streams on it).
  const std::shared_ptr<transport::Connection>& connection() const;

  /// Stops the media paths: the decode thread ends, which ends the frame channel.
  void stop_media();

  /// Sends a copy of every received frame to `recorder` (replacing an earlier one) until
  /// `viewer_stop_recording`.
  void record_to(async::Sender<RecordedUnit> recorder);

  /// Queues one input event. Mouse moves go as datagrams of their own, never behind control
  /// messages; a move still waiting for the executor is replaced by a newer one. Every other
  /// event reaches the host on the control stream in the order given. Fails with "session
  /// closed" once the session can take no more.
  Result<void> send_input(InputEvent event);

  struct Private;
  explicit ViewerSession(std::shared_ptr<Private> p);

private:
  friend struct Access;
  std::shared_ptr<Private> p_;
};

/// Queues `Bye` (waiting at most a second for room), stops the media paths, waits 50 ms and
/// closes the connection with code 0 and "viewer left".
boost::asio::awaitable<void> viewer_leave(std::shared_ptr<ViewerSession> session);
/// Queues one message for the host, waiting for room; "session closed" once the control writer has
/// ended.
boost::asio::awaitable<Result<void>> viewer_send(std::shared_ptr<ViewerSession> session, ViewerMsg msg);
/// Queue `SetRecording` / `RequestKeyframe`, waiting for room; "session closed" once the control
/// writer has ended.
boost::asio::awaitable<Result<void>> viewer_send_set_recording(std::shared_ptr<ViewerSession> session, bool on);
boost::asio::awaitable<Result<void>> viewer_request_keyframe(std::shared_ptr<ViewerSession> session);
/// Queue one request for the host, waiting for room; each fails with the transport error
/// "session closed" once the control writer has ended. The host checks its permissions itself.
boost::asio::awaitable<std::expected<void, SessionError>> viewer_set_quality(std::shared_ptr<ViewerSession> session,
                                                                             std::string preset, std::uint32_t max_fps);
boost::asio::awaitable<std::expected<void, SessionError>> viewer_select_monitor(std::shared_ptr<ViewerSession> session,
                                                                                std::uint32_t monitor);
boost::asio::awaitable<std::expected<void, SessionError>> viewer_restart(std::shared_ptr<ViewerSession> session);
boost::asio::awaitable<std::expected<void, SessionError>> viewer_set_privacy(std::shared_ptr<ViewerSession> session,
                                                                             bool on);
/// A text above 4096 bytes fails first, as too large.
boost::asio::awaitable<std::expected<void, SessionError>> viewer_chat(std::shared_ptr<ViewerSession> session,
                                                                      std::string text);
/// Detaches the recorder (its channel ends).
void viewer_stop_recording(const std::shared_ptr<ViewerSession>& session);
/// True once the connection has a close reason.
bool viewer_is_closed(const std::shared_ptr<ViewerSession>& session);

/// The engine's table of running viewer sessions, as the input path looks sessions up.
class ViewerSessions {
public:
  virtual ~ViewerSessions() = default;
  /// The session with exactly this id; "no such session" otherwise.
  virtual Result<std::shared_ptr<ViewerSession>> viewer_session(std::string_view session_id) = 0;
};

/// One input event of the surface window: dropped when the session is gone or can take no more.
void viewer_input_task(ViewerSessions& engine, std::string_view session_id, InputEvent event);

/// The shell's error value for a session error: exactly its display text.
Error error_text(const SessionError& error);

/// The session's connection as the file-transfer client uses it: one new stream per exchange.
/// Dropping it never closes the connection.
std::shared_ptr<files::FilesConnection> files_connection(std::shared_ptr<transport::Connection> connection);

}  // namespace tw::session
