// The running host session: set-up after `Welcome`, the loop over every source of events, and
// the end steps.

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <variant>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include "host/internal.hpp"
#include "tw/session/protocol/framing.hpp"
#include "tw/session/protocol/video.hpp"

#include "tw/files/server.hpp"

namespace tw::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bucket refills by elapsed time on each call, so no timer is needed. A refused call still
// stores the refill and moves `last`, so fractions of a token add up across refusals. With rate 5
// and capacity 10, an empty bucket asked after 0.1 s holds 0.5 and refuses; asked 0.1 s later it
// holds 1.0 and grants. A `now` before `last` counts as no time passed.
bool TokenBucket::take(Clock::time_point now) {
  const double elapsed = std::max(0.0, std::chrono::duration<double>(now - last).count());
  tokens = std::min(capacity, tokens + elapsed * rate);
  last = now;
  if (tokens < 1.0) return false;
  tokens -= 1.0;
  return true;
}

// The elapsed time is cut to whole seconds: 999 ms after the last notice gives 0 and is refused,
// 1000 ms gives 1 and is due. A refusal leaves `at` alone, so a steady flood still gets one notice
// per second instead of pushing the next one back. A name not seen before is due at once.
bool FeatureNotices::due(std::string_view feature, Clock::time_point now) {
  for (auto& [name, at] : last_) {
    if (name != feature) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - at).count() == 0) return false;
    at = now;
    return true;
  }
  last_.emplace_back(std::string(feature), now);
  return true;
}

// The result says whether the injector took the event. Without a target the pointer move goes out
// with a default `PointerRect`. The last branch takes whatever alternative is left, so a new kind
// of event needs its own branch above it.
bool apply_input_event(input::InputInjector& injector, const InputEvent& event,
                       const std::optional<capture::RawMonitor>& target) {
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InputEvent::MouseMove>) {
          input::PointerRect rect;
          if (target) rect = {target->left, target->top, target->width, target->height};
          return injector.move_pointer(rect, e.x, e.y).has_value();
        } else if constexpr (std::is_same_v<E, InputEvent::Button>) {
          // The number comes from the viewer and is range-checked before the cast, so only 0 to 4
          // can become a `MouseButton`.
          if (e.button > 4) return false;
          return injector.button(static_cast<input::MouseButton>(e.button), e.down).has_value();
        } else if constexpr (std::is_same_v<E, InputEvent::Wheel>) {
          return injector.wheel(e.dx, e.dy).has_value();
        } else if constexpr (std::is_same_v<E, InputEvent::Key>) {
          return injector.key(e.scancode, e.extended, e.down).has_value();
        } else {
          return injector.text(e.s).has_value();
        }
      },
      event.value);
}

namespace detail {

namespace {

// Counted in bytes, not characters, and applied to chat in both directions. A longer message is
// dropped without a reply.
constexpr std::size_t kMaxChatBytes = 4096;
constexpr std::size_t kMaxClipboardBytes = 262'144;

// Holds a read error as well as a message, so a failure reaches the loop in order, behind the
// messages read before it.
struct ControlEvent {
  ProtocolResult<ViewerMsg> msg;
};
struct DatagramEvent {
  std::vector<std::uint8_t> bytes;
};
// Sent by both the datagram reader and the stream acceptor when the connection fails them. A
// second one does no harm, as the first end reason stands.
struct ConnectionFailed {};
struct StreamEvent {
  transport::BiStream stream;
};
struct NoticeEvent {
  std::string feature;
};
struct LocalChatEvent {
  std::string text;
};
struct LocalChatEnded {};
struct VideoStopped {};
struct ClipboardTick {};
struct RateTick {};

using LoopEvent = std::variant<ControlEvent, DatagramEvent, ConnectionFailed, StreamEvent, NoticeEvent, LocalChatEvent,
                               LocalChatEnded, VideoStopped, ClipboardTick, RateTick>;
using Events = async::Sender<LoopEvent>;

// Awaiting the send holds back further reads while the event channel is full. After a read error
// the reader sends that error as its last event and returns; a failed send means the loop no
// longer listens.
asio::awaitable<void> host_control_reader(transport::RecvStream& recv, Events events) {
  for (;;) {
    auto msg = co_await read_viewer_msg(recv);
    const bool failed = !msg;
    auto send = events.send(ControlEvent{std::move(msg)});
    const bool send_ok = static_cast<bool>(co_await std::move(send));
    if (!send_ok || failed) co_return;
  }
}

asio::awaitable<void> datagram_reader(std::shared_ptr<transport::Connection> connection, Events events) {
  for (;;) {
    auto datagram = co_await connection->read_datagram();
    LoopEvent ev = datagram ? LoopEvent(DatagramEvent{std::move(*datagram)}) : LoopEvent(ConnectionFailed{});
    auto send = events.send(std::move(ev));
    const bool send_ok = static_cast<bool>(co_await std::move(send));
    // Only the content of `datagram` was moved out above; the holder still tells whether there was
    // a value, so this test is valid after the move.
    if (!send_ok || !datagram) co_return;
  }
}

asio::awaitable<void> stream_acceptor(std::shared_ptr<transport::Connection> connection, Events events) {
  for (;;) {
    auto stream = co_await connection->accept_bi();
    LoopEvent ev = stream ? LoopEvent(StreamEvent{std::move(*stream)}) : LoopEvent(ConnectionFailed{});
    auto send = events.send(std::move(ev));
    const bool send_ok = static_cast<bool>(co_await std::move(send));
    if (!send_ok || !stream) co_return;
  }
}

// The end of the chat source is an event of its own and does not end the session.
asio::awaitable<void> local_chat_reader(async::Receiver<std::string> chat, Events events) {
  for (;;) {
    auto text = co_await chat.recv();
    LoopEvent ev = text ? LoopEvent(LocalChatEvent{std::move(*text)}) : LoopEvent(LocalChatEnded{});
    auto send = events.send(std::move(ev));
    const bool send_ok = static_cast<bool>(co_await std::move(send));
    if (!send_ok || !text) co_return;
  }
}

asio::awaitable<void> notice_reader(async::Receiver<std::string> notices, Events events) {
  for (;;) {
    auto feature = co_await notices.recv();
    if (!feature) co_return;
    auto send = events.send(NoticeEvent{std::move(*feature)});
    const bool send_ok = static_cast<bool>(co_await std::move(send));
    if (!send_ok) co_return;
  }
}

/// Fires at once, then every `period`; a tick not yet handled is not sent again.
template <class Tick>
asio::awaitable<void> ticker(std::shared_ptr<async::TimeSource> time, std::chrono::milliseconds period,
                             std::shared_ptr<bool> pending, Events events) {
  // `pending` is shared with `handle_event`, which clears it once the tick has been handled. A
  // slow handler therefore finds at most one tick of its kind waiting, while the schedule here
  // runs on.
  auto next = time->now();
  for (;;) {
    if (!*pending) {
      *pending = true;
      auto send = events.send(Tick{});
      const bool send_ok = static_cast<bool>(co_await std::move(send));
      if (!send_ok) co_return;
    }
    // Steps from the planned time, not from the wake-up time, so small delays do not add up. With
    // a 300 ms period, a send held up from 0 to 1000 ms gives 300, which is raised to 1000: one
    // tick follows at once and the next is planned for 1300.
    next += period;
    if (next < time->now()) next = time->now();  // never a burst of late ticks
    co_await time->sleep_until(next);
  }
}

// Wraps `video_sender` so that its return becomes an event: without frames going out the session
// has no purpose, and `handle_event` ends it.
asio::awaitable<void> run_video_sender(async::Receiver<VideoPacket> frames,
                                       std::shared_ptr<transport::Connection> connection,
                                       std::shared_ptr<CaptureControl> control, std::shared_ptr<async::TaskGroup> tasks,
                                       Events events) {
  co_await video_sender(std::move(frames), std::move(connection), std::move(control), std::move(tasks));
  (void)events.try_send(VideoStopped{});
}

/// A thread of the session that says when it has returned, so the session can wait for it
/// without blocking its executor. The body must return once the session's stop flag is set; a
/// thread nobody awaited is joined when this goes, so no path leaves one running.
class SessionThread {
public:
  SessionThread() = default;
  SessionThread(SessionThread&&) = default;
  // The old thread is joined first, because assigning over a joinable `std::thread` terminates the
  // process. This blocks the caller until the old body returns.
  SessionThread& operator=(SessionThread&& other) {
    join_now();
    thread_ = std::move(other.thread_);
    exited_ = std::move(other.exited_);
    return *this;
  }
  ~SessionThread() { join_now(); }

  // The channel never carries a value; its end is the signal that the body has returned. An
  // exception leaving `body` would terminate the process, so the body has to handle its own.
  template <class F>
  static SessionThread start(F body) {
    auto tx_rx_pair = async::make_channel<int>(1);
    auto tx = std::move(std::get<0>(tx_rx_pair));
    auto rx = std::move(std::get<1>(tx_rx_pair));
    SessionThread t;
    t.exited_ = std::move(rx);
    t.thread_ = std::thread([body = std::move(body), tx = std::move(tx)]() mutable {
      body();
      // Dropping the sender closes the channel, which completes the `recv` in `join`.
      tx.reset();
    });
    return t;
  }
  // Returns at once for a thread that was never started, such as audio without permission.
  // Otherwise the coroutine is suspended until the body is done, so the blocking `thread_.join()`
  // after it has only the thread's last moments to wait for.
  asio::awaitable<void> join() {
    if (!thread_.joinable()) co_return;
    co_await exited_.recv();
    thread_.join();
  }

private:
  void join_now() {
    if (thread_.joinable()) thread_.join();
  }

  std::thread thread_;
  async::Receiver<int> exited_;
};

// Reader tasks and tickers turn each source into a `LoopEvent`, and `run` handles these one at a
// time, so a handler that awaits something delays all later events. The capture and audio threads
// take no part in the event channel and share `control_` with the loop.
class HostLoop {
public:
  // The initialisers follow the order of the members and read the members, since the parameters
  // have been moved from. `rate_` comes after `control_` because it writes the first targets
  // there, before `set_up` starts the capture thread that uses them.
  HostLoop(HostSessionConfig config, std::shared_ptr<transport::Connection> connection, platform::HostMedia media,
           Admitted admitted, asio::any_io_executor executor)
      : config_(std::move(config)),
        connection_(std::move(connection)),
        media_(std::move(media)),
        a_(std::move(admitted)),
        executor_(std::move(executor)),
        tasks_(std::make_shared<async::TaskGroup>(executor_)),
        control_(std::make_shared<CaptureControl>(a_.start_monitor)),
        rate_(config_.quality, config_.max_fps, a_.width, a_.height, *control_, config_.time->now()) {}

  // Where the end steps did not run (the coroutine was destroyed while it waited), the threads
  // still stop, and are joined before what they share goes.
  ~HostLoop() {
    control_->stop.store(true);
    tasks_->cancel_all();
  }

  /// Cancelling it ends the session as any other end does, then completes with the cancellation.
  asio::awaitable<HostSessionOutcome> run() {
    set_up();
    // The exception is kept for later because `co_await` is not allowed inside a catch handler,
    // and the end steps have to await.
    std::exception_ptr failure;
    try {
      // Tested before each receive, so once a handler has set a reason the events still queued are
      // not handled.
      while (!end_reason_) {
        auto ev = co_await events_.recv();
        if (!ev) break;  // cannot happen while the loop holds a sender
        co_await handle_event(std::move(*ev));
      }
    } catch (...) {
      failure = std::current_exception();
      end("session cancelled");
    }
    // The end steps are not cancelled themselves: each of their waits is bounded.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto end = end_session();
    co_await std::move(end);
    if (failure) std::rethrow_exception(failure);
    co_return HostSessionOutcome{end_reason_.value_or("connection closed")};
  }

private:
  // Starts the threads first, then builds the event channel, and spawns the tasks last because
  // each needs a sender of that channel.
  void set_up() {
    auto frames_tx_frames_rx_pair = async::make_channel<VideoPacket>(kFrameChannelCapacity);
    auto frames_tx = std::move(std::get<0>(frames_tx_frames_rx_pair));
    auto frames_rx = std::move(std::get<1>(frames_tx_frames_rx_pair));
    capture_ =
        SessionThread::start([capturer = std::move(media_.capturer), encoder = std::move(media_.encoder),
                              control = control_, frames = std::move(frames_tx), start = a_.start_monitor]() mutable {
          host_stream_loop(std::move(capturer), std::move(encoder), std::move(control), std::move(frames), start);
        });
    if (media_.audio && a_.permissions.audio) {
      audio_ = SessionThread::start(
          [control = control_, audio = std::move(*media_.audio), conn = connection_, ex = executor_]() mutable {
            host_audio_loop(std::move(control), std::move(audio), std::move(conn), std::move(ex));
          });
    }
    // Releases the audio source where the viewer may not hear it, and otherwise clears the
    // moved-from rest.
    media_.audio.reset();

    const auto now = config_.time->now();
    input_bucket_ = {600, 3000, 600, now};
    chat_bucket_ = {10, 5, 10, now};
    if (media_.clipboard) {
      // What is on the clipboard at the start counts as already seen, so text copied before the
      // session is not sent to the viewer.
      last_seen_ = own_write_ = media_.clipboard->sequence_number();
    }

    auto events_tx_events_rx_pair = async::make_channel<LoopEvent>(256);

    auto events_tx = std::move(std::get<0>(events_tx_events_rx_pair));

    auto events_rx = std::move(std::get<1>(events_tx_events_rx_pair));
    events_ = std::move(events_rx);
    // The loop keeps a sender of its own, so the channel stays open even when every reader has
    // finished.
    events_tx_ = events_tx;

    if (config_.files) {
      // Refusals come from the file tasks whenever their exchanges end; a full event channel
      // must not lose one, so they queue apart and wait for room on their way to the loop.
      auto notices_tx_notices_rx_pair = async::make_channel<std::string>(async::kUnbounded);
      auto notices_tx = std::move(std::get<0>(notices_tx_notices_rx_pair));
      auto notices_rx = std::move(std::get<1>(notices_tx_notices_rx_pair));
      files_ = std::make_unique<files::FilesStreamHarness>(
          executor_, *config_.files, a_.permissions.files,
          [notices_tx](std::string_view feature) mutable { (void)notices_tx.try_send(std::string(feature)); });
      tasks_->spawn(notice_reader(std::move(notices_rx), events_tx));
    }

    if (config_.local_chat) {
      tasks_->spawn(local_chat_reader(std::move(*config_.local_chat), events_tx));
      config_.local_chat.reset();
    }
    tasks_->spawn(ticker<ClipboardTick>(config_.time, 300ms, clipboard_pending_, events_tx));
    tasks_->spawn(ticker<RateTick>(config_.time, 500ms, rate_pending_, events_tx));
    tasks_->spawn(host_control_reader(*a_.control.recv, events_tx));
    tasks_->spawn(run_video_sender(std::move(frames_rx), connection_, control_, tasks_, events_tx));
    tasks_->spawn(datagram_reader(connection_, events_tx));
    tasks_->spawn(stream_acceptor(connection_, events_tx));
  }

  // The first reason wins: a cancellation that arrives after a handler has set one does not
  // replace it. Setting it does not stop the current handler; `run` sees it before the next event.
  void end(std::string reason) {
    if (!end_reason_) end_reason_ = std::move(reason);
  }

  // Host messages go out through here and the loop awaits each write, so two of them cannot mix on
  // the control stream.
  asio::awaitable<void> reply(HostMsg msg) {
    // A failed reply write is ignored; the control reader notices a broken stream.
    (void)co_await write_host_msg(*a_.control.send, msg);
  }

  // File refusals and refused viewer requests share this limit, counted per feature name. A denial
  // that is not due is dropped, not sent later.
  asio::awaitable<void> denied_limited(std::string feature) {
    if (!notices_.due(feature, config_.time->now())) co_return;
    auto r = reply(HostMsg{HostMsg::Denied{std::move(feature)}});
    co_await std::move(r);
  }

  // Looks up the shown monitor anew for each event, so pointer positions follow a monitor switch.
  // An index not in the list gives no target.
  std::optional<capture::RawMonitor> pointer_target() const {
    const auto shown = control_->shown_monitor.load();
    for (const auto& m : a_.raw_monitors) {
      if (m.index == shown) return m;
    }
    return std::nullopt;
  }

  /// Once the connection has closed the session is ending: what the viewer sent before that and
  /// is still queued (a flood of requests can be) is not acted on any more.
  bool closing() {
    if (!connection_->close_info()) return false;
    end("connection closed");
    return true;
  }

  asio::awaitable<void> handle_event(LoopEvent ev) {
    if (auto* c = std::get_if<ControlEvent>(&ev)) {
      if (!c->msg) {
        const auto& e = c->msg.error();
        end(e.kind() == ProtocolError::Kind::closed ? std::string("viewer closed the control stream")
                                                    : "control error: " + e.text());
        co_return;
      }
      // `Bye` is let through on a closed connection, so a viewer that left properly is reported as
      // "viewer left" and not as "connection closed".
      if (!std::holds_alternative<ViewerMsg::Bye>(c->msg->value) && closing()) co_return;
      co_await handle_message(std::move(*c->msg));
    } else if (auto* d = std::get_if<DatagramEvent>(&ev)) {
      if (closing()) co_return;
      handle_datagram(d->bytes);
    } else if (std::holds_alternative<ConnectionFailed>(ev)) {
      end("connection closed");
    } else if (auto* s = std::get_if<StreamEvent>(&ev)) {
      if (closing()) co_return;
      handle_stream(std::move(s->stream));
    } else if (auto* n = std::get_if<NoticeEvent>(&ev)) {
      co_await denied_limited(std::move(n->feature));
    } else if (auto* l = std::get_if<LocalChatEvent>(&ev)) {
      if (l->text.size() <= kMaxChatBytes) {
        auto r = reply(HostMsg{HostMsg::Chat{std::move(l->text)}});
        co_await std::move(r);
      }
    } else if (std::holds_alternative<LocalChatEnded>(ev)) {
      // The source stays silent for the rest of the session.
    } else if (std::holds_alternative<VideoStopped>(ev)) {
      end("video sender stopped");
    } else if (std::holds_alternative<ClipboardTick>(ev)) {
      co_await clipboard_poll();
      *clipboard_pending_ = false;
    } else if (std::holds_alternative<RateTick>(ev)) {
      rate_tick();
      *rate_pending_ = false;
    }
  }

  // The files permission is not tested here; the harness received it in `set_up` and reports
  // refusals through its callback.
  void handle_stream(transport::BiStream stream) {
    if (files_) {
      (void)files_->accept(std::move(stream.recv), std::move(stream.send));
      return;
    }
    // Nobody serves file transfer: the viewer sees the stream reset.
    stream.send->reset(0);
    stream.recv->stop(0);
  }

  void handle_datagram(const std::vector<std::uint8_t>& bytes) {
    auto mouse = parse_mouse_datagram(bytes);
    if (!mouse || !a_.permissions.input) return;
    // Datagrams can arrive out of order, and an old position would make the pointer jump back.
    // This test comes before the bucket so that stale moves cost no token; the number is accepted
    // only after the bucket grants the move, so a throttled one does not count as seen.
    if (!mouse_order_.is_newer(mouse->seq)) return;
    if (!input_bucket_.take(config_.time->now())) return;
    mouse_order_.accept(mouse->seq);
    (void)apply_input_event(*media_.input, InputEvent{InputEvent::MouseMove{mouse->x, mouse->y}}, pointer_target());
  }

  // Actions that may block run through `run_blocking`, and the loop waits for their result before
  // the next event, so replies keep the order of the requests.
  asio::awaitable<void> handle_message(ViewerMsg msg) {
    auto& v = msg.value;
    if (std::holds_alternative<ViewerMsg::Hello>(v) || std::holds_alternative<ViewerMsg::PakeStart>(v) ||
        std::holds_alternative<ViewerMsg::PakeFinish>(v)) {
      // The handshake is over once the loop runs, so any of its messages here ends the session.
      end("protocol violation");
    } else if (auto* input = std::get_if<ViewerMsg::Input>(&v)) {
      if (!a_.permissions.input) {
        co_await denied_limited("input");
      } else if (input_bucket_.take(config_.time->now())) {
        (void)apply_input_event(*media_.input, *input, pointer_target());
      }
    } else if (auto* select = std::get_if<ViewerMsg::SelectMonitor>(&v)) {
      // An index that is not in the list gets no reply and changes nothing.
      for (const auto& m : a_.monitors) {
        if (m.index != select->monitor) continue;
        control_->request_monitor(m.index);
        // The new picture shares nothing with the frames the viewer has decoded, so it has to
        // start from a keyframe.
        control_->keyframe_requested.store(true);
        auto r = reply(HostMsg{HostMsg::MonitorChanged{m.index, m.width, m.height}});
        co_await std::move(r);
        break;
      }
    } else if (std::holds_alternative<ViewerMsg::RequestKeyframe>(v)) {
      control_->keyframe_requested.store(true);
    } else if (auto* quality = std::get_if<ViewerMsg::SetQuality>(&v)) {
      rate_.set_quality(quality->preset, quality->max_fps);
    } else if (auto* clip = std::get_if<ViewerMsg::Clipboard>(&v)) {
      if (!a_.permissions.clipboard || !media_.clipboard) {
        co_await denied_limited("clipboard");
        co_return;
      }
      auto clipboard = media_.clipboard;
      auto write = async::run_blocking(
          [clipboard, text = std::move(clip->text)]() -> std::optional<std::uint32_t> {
            // The number is read in the same job, straight after the write, to leave little time
            // for another program to change the clipboard in between.
            if (!clipboard->set_text(text)) return std::nullopt;
            return clipboard->sequence_number();
          },
          config_.blocking);
      // The poll must not send the viewer's own text back.
      if (auto seq = co_await std::move(write)) last_seen_ = own_write_ = *seq;
    } else if (auto* chat = std::get_if<ViewerMsg::Chat>(&v)) {
      // The size is tested first, so an overlong message costs no token.
      if (chat->text.size() <= kMaxChatBytes && chat_bucket_.take(config_.time->now()) && config_.on_chat) {
        config_.on_chat(std::move(chat->text));
      }
    } else if (std::holds_alternative<ViewerMsg::Restart>(v)) {
      if (!a_.permissions.restart || !config_.system_actions) {
        co_await denied_limited("restart");
        co_return;
      }
      auto actions = config_.system_actions;
      auto restart = async::run_blocking([actions] { return actions->restart().has_value(); }, config_.blocking);
      const bool ok = co_await std::move(restart);
      auto r = reply(ok ? HostMsg{HostMsg::Restarting{}} : HostMsg{HostMsg::Denied{"restart"}});
      co_await std::move(r);
    } else if (auto* privacy = std::get_if<ViewerMsg::SetPrivacy>(&v)) {
      // Privacy mode blocks the host's own input: it needs the input permission.
      if (!a_.permissions.input || !config_.privacy) {
        co_await denied_limited("privacy");
        co_return;
      }
      auto control = config_.privacy;
      const bool on = privacy->on;
      auto set = async::run_blocking([control, on] { return control->set_privacy(on).has_value(); }, config_.blocking);
      const bool ok = co_await std::move(set);
      auto r = reply(ok ? HostMsg{HostMsg::PrivacyChanged{on}} : HostMsg{HostMsg::Denied{"privacy"}});
      co_await std::move(r);
    } else if (auto* rec = std::get_if<ViewerMsg::SetRecording>(&v)) {
      // Only switching on can be refused; switching off works whatever the setting.
      if (rec->on && !config_.allow_recording) {
        auto r = reply(HostMsg{HostMsg::Denied{"recording"}});
        co_await std::move(r);
        co_return;
      }
      // The callback runs only on a change, while the reply goes out every time: a second "on" is
      // confirmed again but not reported again.
      if (rec->on != recording_ && config_.on_recording) config_.on_recording(rec->on);
      recording_ = rec->on;
      auto r = reply(HostMsg{HostMsg::RecordingChanged{rec->on}});
      co_await std::move(r);
    } else if (std::holds_alternative<ViewerMsg::Bye>(v)) {
      end("viewer left");
    }
  }

  asio::awaitable<void> clipboard_poll() {
    if (!a_.permissions.clipboard || !media_.clipboard) co_return;
    const auto seq = media_.clipboard->sequence_number();
    if (seq == last_seen_) co_return;
    // Stored before the read, so a change whose text cannot be read, is missing or is too long is
    // not tried again. If 12 was seen and 13 is found, its text is read once, and the next poll at
    // 13 returns early.
    last_seen_ = seq;
    if (seq == own_write_) co_return;
    auto clipboard = media_.clipboard;
    auto read = async::run_blocking([clipboard] { return clipboard->get_text(); }, config_.blocking);
    auto text = co_await std::move(read);
    if (!text || !*text || (*text)->size() > kMaxClipboardBytes) co_return;
    auto r = reply(HostMsg{HostMsg::Clipboard{std::move(**text)}});
    co_await std::move(r);
  }

  void rate_tick() {
    const auto stats = connection_->stats();
    // The smoothed round trip may still be zero before there is a measurement; the latest one
    // stands in for it then.
    const LinkSample link{stats.smoothed_rtt.count() > 0 ? stats.smoothed_rtt : stats.latest_rtt, stats.sent_packets,
                          stats.lost_packets};
    auto line = rate_.tick(config_.time->now(), link, *control_, env_switch_on("TW_SESSION_TIMING"));
    if (line) {
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
    }
  }

  asio::awaitable<void> end_session() {
    control_->stop.store(true);
    // Keys and buttons the viewer still held would otherwise stay pressed on the host.
    media_.input->release_all();
    // Balances the callback that reported recording on, for a viewer that left without switching
    // it off.
    if (recording_ && config_.on_recording) config_.on_recording(false);
    auto privacy = config_.privacy;
    auto actions = config_.lock_on_end ? config_.system_actions : nullptr;
    if (privacy || actions) {
      auto undo = async::run_blocking(
          [privacy, actions] {
            // Privacy is lifted before the lock, and its failure does not keep the lock from being
            // tried.
            if (privacy) (void)privacy->set_privacy(false);
            if (actions) (void)actions->lock();
            return 0;
          },
          config_.blocking);
      co_await std::move(undo);
    }

    auto bye = reply(HostMsg{HostMsg::Bye{}});
    co_await std::move(bye);
    (void)co_await a_.control.send->finish();
    // Closing the connection can discard data still on its way, so `Bye` gets up to 500 ms to
    // arrive. A viewer that is gone costs no more than that.
    auto acked = a_.control.send->acknowledged_or_stopped();
    (void)co_await async::with_timeout(std::move(acked), 500ms);

    // Ending the tasks drops the video sender and with it the frame channel's receiver, so the
    // capture thread returns at its next send if the stop flag has not stopped it first.
    events_.close();
    tasks_->cancel_all();
    if (files_) files_->stop();
    co_await capture_.join();
    co_await audio_.join();

    // Closed only after both threads have returned, because the audio thread sends on this
    // connection.
    connection_->close(0, "session ended");
    events_tx_.reset();
    co_await tasks_->join();
  }

  HostSessionConfig config_;
  std::shared_ptr<transport::Connection> connection_;
  platform::HostMedia media_;
  Admitted a_;
  asio::any_io_executor executor_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::shared_ptr<CaptureControl> control_;
  RateAdaptation rate_;
  // Declared after the connection, media and control, so both threads are joined before those
  // members are destroyed.
  SessionThread capture_;
  SessionThread audio_;
  async::Receiver<LoopEvent> events_;
  Events events_tx_;
  // Shared by mouse datagrams and input messages on the control stream, so using both does not
  // raise the limit.
  TokenBucket input_bucket_;
  TokenBucket chat_bucket_;
  FeatureNotices notices_;
  MouseOrder mouse_order_;
  std::uint32_t last_seen_ = 0;
  std::uint32_t own_write_ = 0;
  bool recording_ = false;
  // A plain bool shared with the ticker task, so the executor must not run that task and the loop
  // at the same time.
  std::shared_ptr<bool> clipboard_pending_ = std::make_shared<bool>(false);
  std::shared_ptr<bool> rate_pending_ = std::make_shared<bool>(false);
  std::optional<std::string> end_reason_;
  std::unique_ptr<files::FilesStreamHarness> files_;
};

}  // namespace

// The session's tasks run on the executor of the awaiting coroutine. The loop object belongs to
// this coroutine's frame, so destroying the coroutine while it waits runs the destructor that
// stops the threads.
asio::awaitable<HostSessionOutcome> run_host_session(HostSessionConfig config,
                                                     std::shared_ptr<transport::Connection> connection,
                                                     platform::HostMedia media, Admitted admitted) {
  auto executor = co_await asio::this_coro::executor;
  auto loop = std::make_unique<HostLoop>(std::move(config), std::move(connection), std::move(media),
                                         std::move(admitted), executor);
  co_return co_await loop->run();
}

}  // namespace detail

}  // namespace tw::session
