#pragma once
/// The viewer's side of one remote session on an authenticated connection: admission, then the
/// control writer and reader, round-trip sampling, input, and the video (and audio) paths.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tw/codec/decoder.hpp"
#include "tw/common/result.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/session/protocol_errors.hpp"
#include "tw/session/protocol_messages.hpp"
#include "tw/session/viewer_video.hpp"

namespace tw::transport {
class Connection;
}

namespace tw::session {

struct ViewerConfig {
  std::string ticket;      ///< sent unchanged in `Hello`
  std::string session_id;  ///< sent in `Hello`, mixed into the password exchange's context
  std::optional<std::string> password;
  /// The longest wait for each answer of the host during admission.
  std::chrono::milliseconds step_timeout{20'000};
};

/// What the host says during the session, for the engine.
namespace session_event {
struct Clipboard {
  std::string text;
  friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
struct MonitorChanged {
  std::uint32_t monitor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const MonitorChanged&, const MonitorChanged&) = default;
};
struct Denied {
  std::string feature;
  friend bool operator==(const Denied&, const Denied&) = default;
};
struct Chat {
  std::string text;
  friend bool operator==(const Chat&, const Chat&) = default;
};
struct Restarting {
  friend bool operator==(const Restarting&, const Restarting&) = default;
};
struct PrivacyChanged {
  bool on = false;
  friend bool operator==(const PrivacyChanged&, const PrivacyChanged&) = default;
};
struct RecordingChanged {
  bool on = false;
  friend bool operator==(const RecordingChanged&, const RecordingChanged&) = default;
};
struct Ended {
  std::string reason;
  friend bool operator==(const Ended&, const Ended&) = default;
};
}  // namespace session_event

struct SessionEvent {
  using Clipboard = session_event::Clipboard;
  using MonitorChanged = session_event::MonitorChanged;
  using Denied = session_event::Denied;
  using Chat = session_event::Chat;
  using Restarting = session_event::Restarting;
  using PrivacyChanged = session_event::PrivacyChanged;
  using RecordingChanged = session_event::RecordingChanged;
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

namespace detail {
struct ViewerShared;
}

/// One running viewer session, shared by the engine's table, its per-session tasks and the
/// input path. Every operation may be called from any thread.
class ViewerSession {
public:
  /// Admission (`Hello`, the password exchange when asked, `Welcome`) and start. Must be awaited
  /// on the connection's executor, where the session's tasks then run.
  static boost::asio::awaitable<std::expected<std::shared_ptr<ViewerSession>, SessionError>> start(
      std::shared_ptr<transport::Connection> connection, ViewerConfig config,
      std::unique_ptr<codec::VideoDecoder> decoder, async::Sender<ViewerFrame> frame_tx, async::Sender<SessionEvent> event_tx,
      std::optional<AudioOutput> audio = std::nullopt);

  /// Ends the session's tasks; the decode thread stops at its next look at `stop`.
  ~ViewerSession();
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // What `Welcome` said.
  std::vector<MonitorInfo> monitors;
  std::uint32_t monitor = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  Permissions permissions;

  /// Requests for the host; the control writer takes them in order.
  async::Sender<ViewerMsg> control_tx;
  std::shared_ptr<transport::Connection> connection;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<RecordingTap> recording_tap;
  /// The next mouse datagram's number.
  std::shared_ptr<std::atomic<std::uint16_t>> mouse_seq;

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

/// One input event of the surface window: dropped when the session is gone; a session that can
/// take no more turns the failure into the shell's error value and drops it.
void viewer_input_task(ViewerSessions& engine, std::string_view session_id, InputEvent event);

/// The shell's error value for a session error: exactly its display text.
Error error_text(const SessionError& error);

/// Where the engine hands the pictures of viewer sessions (the surface window).
class FrameSink {
public:
  virtual ~FrameSink() = default;
  virtual void on_frame(const std::string& session_id, const ViewerFrame& frame) = 0;
  virtual void on_end(const std::string& session_id) = 0;
};

/// Hands every picture of the frame channel to `sink`, then `on_end` when the channel ends.
boost::asio::awaitable<void> forward_frames(async::Receiver<ViewerFrame> frames, std::shared_ptr<FrameSink> sink,
                                            std::string session_id);

/// The audio jitter buffer.
struct AudioJitter {
  std::optional<std::uint32_t> next;
  std::optional<std::uint32_t> highest;
  std::map<std::uint32_t, std::vector<std::uint8_t>> buffer;
  std::size_t start_fill = 3;
  std::size_t max_fill = 12;
  bool playing = false;
};

/// Extends the 16-bit number towards the highest seen and keeps the packet.
void reorder_push(AudioJitter& state, std::uint16_t number, std::vector<std::uint8_t> payload);

struct AudioGap {};
struct AudioNotReady {};
using AudioPop = std::variant<std::vector<std::uint8_t>, AudioGap, AudioNotReady>;
/// The packet to play now, a gap to conceal, or nothing yet.
AudioPop reorder_pop(AudioJitter& state);

}  // namespace tw::session
