// The viewer session: admission, the control writer and reader, round-trip sampling, input,
// the frame-stream readers and the audio playout.

#include "tw/session/viewer.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pake_context.hpp"
#include "tw/common/async.hpp"
#include "tw/common/encoding.hpp"
#include "tw/crypto/pake.hpp"
#include "tw/session/protocol/framing.hpp"
#include "tw/session/protocol/video.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/session.hpp"
#include "viewer/audio.hpp"
#include "viewer/session.hpp"
#include "viewer/video.hpp"

namespace tw::session {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ViewerSession::ViewerSession(std::shared_ptr<Private> p) : p_(std::move(p)) {}

ViewerSession::~ViewerSession() {
  p_->stop->store(true);
  // Without a sender the input channel ends, and `viewer_input_forwarder` returns once it has
  // drained it.
  p_->input_tx.reset();
  // The group belongs to the connection's executor; cancel there.
  asio::post(p_->executor, [tasks = p_->tasks] { tasks->cancel_all(); });
  // The decode thread sees `stop` within one 50 ms wait (or one decode); it must not outlive the
  // session, since what it drops last wakes tasks on the session's executor.
  if (p_->decode_thread.joinable()) p_->decode_thread.join();
}

// These getters return what the `Welcome` said at admission. A later `MonitorChanged` is passed on
// as an event by the control reader, which does not update them.
const std::vector<MonitorInfo>& ViewerSession::monitors() const { return p_->welcome.monitors; }
std::uint32_t ViewerSession::monitor() const { return p_->welcome.monitor; }
std::uint32_t ViewerSession::width() const { return p_->welcome.width; }
std::uint32_t ViewerSession::height() const { return p_->welcome.height; }
std::uint32_t ViewerSession::fps() const { return p_->welcome.fps; }
const Permissions& ViewerSession::permissions() const { return p_->welcome.permissions; }
const std::shared_ptr<transport::Connection>& ViewerSession::connection() const { return p_->connection; }
// The round-trip sampler, the audio playout and the decode thread watch this flag, and
// `send_input` refuses mouse moves once it is set. The control tasks do not look at it, so chat
// and other requests still go out.
void ViewerSession::stop_media() { p_->stop->store(true); }
void ViewerSession::record_to(async::Sender<RecordedUnit> recorder) { p_->recording_tap->fill(std::move(recorder)); }

namespace {

/// Events for the control stream wait here, in order, for room on the control channel; the queue
/// bounds what a stalled connection can pile up. Mouse moves never enter it.
constexpr std::size_t kInputQueueSize = 4096;

// Null when the message is of another kind. The pointer refers into `m`, so it must not outlive
// it.
template <class T>
const T* as(const HostMsg& m) {
  return std::get_if<T>(&m.value);
}

// `msg` is taken by value on purpose: callers build it as a temporary and await in a later
// statement, so a reference would dangle by the time the coroutine runs.
asio::awaitable<ProtocolResult<void>> send_msg(transport::SendStream& send, ViewerMsg msg) {
  co_return co_await write_viewer_msg(send, msg);
}

// Two layers of failure: an empty optional means the time limit passed, an error inside it means
// the read itself failed. Callers must test them in that order, and they give up on the session in
// both cases.
asio::awaitable<std::optional<ProtocolResult<HostMsg>>> read_within(transport::RecvStream& recv,
                                                                    std::chrono::milliseconds limit) {
  auto read = read_host_msg(recv);
  co_return co_await async::with_timeout(std::move(read), limit);
}

/// One password exchange after `PakeRequired`; none when `PakeFinish` went out.
asio::awaitable<std::optional<SessionError>> password_exchange(transport::Connection& connection,
                                                               transport::BiStream& control,
                                                               const ViewerConfig& config) {
  // Computed before anything is sent, so a failed export ends the exchange without a message to
  // the host.
  auto bound = detail::pake_context(connection, config.session_id);
  if (!bound) co_return SessionError::transport("keying material export failed");
  const auto& context = *bound;

  // The caller must have checked that a password is set; `admission` does so before it calls this.
  const auto password = common::as_bytes(*config.password);
  auto started = crypto::viewer_login_start(password);
  if (!started) co_return SessionError::rejected(started.error().text());
  auto& ke1_state_pair = *started;
  auto& ke1 = std::get<0>(ke1_state_pair);
  auto& state = std::get<1>(ke1_state_pair);
  auto write_start = send_msg(*control.send, ViewerMsg{ViewerMsg::PakeStart{common::base64_encode(ke1)}});
  auto write_start_done = co_await std::move(write_start);
  if (!write_start_done) co_return SessionError::protocol(write_start_done.error());

  auto answer = co_await read_within(*control.recv, config.step_timeout);
  if (!answer) co_return SessionError::timeout("pake response");
  if (!*answer) co_return SessionError::protocol(answer->error());
  const HostMsg& msg = **answer;
  if (const auto* response = as<HostMsg::PakeResponse>(msg)) {
    auto ke2 = common::base64_decode(response->response);
    // Undecodable text from the host is a protocol error, kept apart from a failed password check.
    if (!ke2) co_return SessionError::protocol(ProtocolError::malformed("bad base64"));
    // This consumes `state`, so an exchange cannot be finished twice. Any failure here is reported
    // as "wrong password", whatever its cause, and `PakeFinish` is then not sent.
    auto finished = crypto::viewer_login_finish(std::move(state), password, *ke2, context);
    if (!finished) co_return SessionError::rejected("wrong password");
    auto write_finish =
        send_msg(*control.send, ViewerMsg{ViewerMsg::PakeFinish{common::base64_encode(finished->first)}});
    auto write_finish_done = co_await std::move(write_finish);
    if (!write_finish_done) co_return SessionError::protocol(write_finish_done.error());
    co_return std::nullopt;  // the session key is not used
  }
  if (const auto* reject = as<HostMsg::Reject>(msg)) co_return SessionError::rejected(reject->reason);
  co_return SessionError::rejected("unexpected message during password check");
}

// Sends `Hello`, then reads answers until one settles the matter: `Welcome` admits, `Reject`
// carries the host's reason, and `PakeRequired` runs a password exchange and reads on. The step
// limit applies to each read anew, so the whole admission may take several times as long.
asio::awaitable<std::expected<HostMsg::Welcome, SessionError>> admission(transport::Connection& connection,
                                                                         transport::BiStream& control,
                                                                         const ViewerConfig& config) {
  auto hello = send_msg(*control.send, ViewerMsg{ViewerMsg::Hello{kProtocolVersion, config.ticket, config.session_id}});
  auto hello_done = co_await std::move(hello);
  if (!hello_done) co_return std::unexpected(SessionError::protocol(hello_done.error()));
  for (;;) {
    auto answer = co_await read_within(*control.recv, config.step_timeout);
    if (!answer) co_return std::unexpected(SessionError::timeout("host welcome"));
    if (!*answer) co_return std::unexpected(SessionError::protocol(answer->error()));
    HostMsg& msg = **answer;
    if (auto* welcome = std::get_if<HostMsg::Welcome>(&msg.value)) co_return std::move(*welcome);
    if (const auto* reject = as<HostMsg::Reject>(msg))
      co_return std::unexpected(SessionError::rejected(reject->reason));
    if (as<HostMsg::PakeRequired>(msg)) {
      if (!config.password) co_return std::unexpected(SessionError::rejected("this device requires a password"));
      auto failure = co_await password_exchange(connection, control, config);
      if (failure) co_return std::unexpected(std::move(*failure));
      continue;  // the answer to `PakeFinish` is judged like the first answer
    }
    co_return std::unexpected(SessionError::rejected("unexpected message " + host_msg_debug_text(msg)));
  }
}

// Sole owner of the control stream's sending half, so messages go out whole and in channel order.
// It ends after a `Bye`, after a failed write, or when every sender is gone.
asio::awaitable<void> viewer_control_writer(std::unique_ptr<transport::SendStream> send,
                                            async::Receiver<ViewerMsg> rx) {
  for (;;) {
    auto msg = co_await rx.recv();
    if (!msg) break;
    const bool bye = std::holds_alternative<ViewerMsg::Bye>(msg->value);
    auto written = co_await write_viewer_msg(*send, *msg);
    if (!written || bye) break;
  }
  // With the receiver closed, later requests fail with "session closed" instead of piling up in a
  // channel nobody empties.
  rx.close();
  (void)co_await send->finish();
}

// Turns host messages into session events. A read error, a `Reject` or a `Bye` becomes a final
// `Ended` event, after which nothing more is read.
asio::awaitable<void> viewer_control_reader(std::unique_ptr<transport::RecvStream> recv,
                                            async::Sender<SessionEvent> events) {
  for (;;) {
    auto msg = co_await read_host_msg(*recv);
    std::optional<SessionEvent> event;
    bool last = false;
    if (!msg) {
      event = SessionEvent{SessionEvent::Ended{msg.error().text()}};
      last = true;
    } else {
      // The message is visited as mutable so that its contents can be moved into the event rather
      // than copied.
      std::visit(
          [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, HostMsg::Clipboard> || std::is_same_v<M, HostMsg::MonitorChanged> ||
                          std::is_same_v<M, HostMsg::Denied> || std::is_same_v<M, HostMsg::Chat> ||
                          std::is_same_v<M, HostMsg::Restarting> || std::is_same_v<M, HostMsg::PrivacyChanged> ||
                          std::is_same_v<M, HostMsg::RecordingChanged>) {
              event = SessionEvent{std::move(m)};
            } else if constexpr (std::is_same_v<M, HostMsg::Reject>) {
              event = SessionEvent{SessionEvent::Ended{std::move(m.reason)}};
              last = true;
            } else if constexpr (std::is_same_v<M, HostMsg::Bye>) {
              event = SessionEvent{SessionEvent::Ended{"host ended the session"}};
              last = true;
            }
            // PakeRequired, PakeResponse and Welcome are ignored here.
          },
          msg->value);
    }
    // This waits for room in the event channel, so a slow consumer holds back reading from the
    // host instead of losing events. When the consumer is gone, the task ends.
    if (event) {
      auto send = events.send(std::move(*event));
      const bool send_ok = static_cast<bool>(co_await std::move(send));
      if (!send_ok) co_return;
    }
    if (last) co_return;
  }
}

asio::awaitable<void> viewer_rtt_sampler(std::shared_ptr<transport::Connection> connection,
                                         std::shared_ptr<std::atomic<bool>> stop,
                                         std::shared_ptr<std::atomic<std::uint64_t>> rtt_ms) {
  for (;;) {
    if (stop->load() || connection->close_info()) co_return;
    const auto stats = connection->stats();
    // Until there is a smoothed value, the latest sample stands in. The conversion below
    // truncates, so 900 µs is stored as 0 ms.
    const auto rtt = stats.smoothed_rtt.count() > 0 ? stats.smoothed_rtt : stats.latest_rtt;
    rtt_ms->store(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count()));
    co_await async::sleep_for(250ms);
  }
}

// Reads one frame from a stream of its own: the fixed-size header, then exactly the announced
// number of payload bytes. A bad header, a read error or an early end drops the frame silently, so
// the decode side sees only complete payloads.
asio::awaitable<void> read_video_stream(std::unique_ptr<transport::RecvStream> stream,
                                        async::Sender<ReceivedFrame> packets) {
  std::array<std::uint8_t, kVideoHeaderSize> head;
  const bool read_head_ok = static_cast<bool>(co_await stream->read_exact(head));
  if (!read_head_ok) co_return;
  auto header = parse_video_header(head);
  if (!header) co_return;
  // The buffer grows with what arrives, so a header's length alone never claims memory.
  ReceivedFrame frame;
  frame.payload.reserve(std::min<std::size_t>(header->length, 256 * 1024));
  std::array<std::uint8_t, 64 * 1024> chunk;
  while (frame.payload.size() < header->length) {
    // Never asks for more than the frame still lacks: a length of 100000 is read as at most 65536
    // bytes, then at most the remaining 34464 if the first read was full.
    const std::size_t want = std::min<std::size_t>(chunk.size(), header->length - frame.payload.size());
    auto n = co_await stream->read_some(std::span<std::uint8_t>(chunk.data(), want));
    if (!n || *n == 0) co_return;
    frame.payload.insert(frame.payload.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  frame.header = *header;
  // Stamped after the last payload byte, so the time spent receiving the frame is already over at
  // this instant.
  frame.received_at = Clock::now();
  (void)packets.try_send(std::move(frame));
}

asio::awaitable<void> viewer_accept_streams(std::shared_ptr<transport::Connection> connection,
                                            async::Sender<ReceivedFrame> packets,
                                            std::shared_ptr<async::TaskGroup> tasks) {
  for (;;) {
    auto stream = co_await connection->accept_uni();
    if (!stream) co_return;
    // Each stream gets its own task, so a frame that is slow to arrive does not hold up later
    // ones. Frames can therefore complete in a different order than they were opened.
    tasks->spawn(read_video_stream(std::move(*stream), packets));
  }
}

// Moves events one at a time from the input queue to the control channel, which keeps their order.
// While the control channel is full this waits, and new events gather in the input queue up to its
// limit.
asio::awaitable<void> viewer_input_forwarder(async::Receiver<InputEvent> input, async::Sender<ViewerMsg> control) {
  for (;;) {
    auto event = co_await input.recv();
    if (!event) co_return;
    auto send = control.send(ViewerMsg{std::move(*event)});
    const bool send_ok = static_cast<bool>(co_await std::move(send));
    if (!send_ok) {
      // The control writer has gone; closing the queue makes the next `send_input` for a queued
      // event fail instead of accepting it.
      input.close();
      co_return;
    }
  }
}

/// Sends the waiting pointer position, if any, as the next numbered datagram. Runs on the
/// connection's executor.
void send_newest_mouse(ViewerSession::Private::PendingMouse& pending, transport::Connection& connection,
                       std::atomic<std::uint16_t>& mouse_seq) {
  std::optional<InputEvent::MouseMove> move;
  {
    std::lock_guard lock(pending.mutex);
    // Emptying the slot is what tells the next `send_input` to post a new wake-up. The lock covers
    // only this exchange, not the send.
    move = std::exchange(pending.newest, std::nullopt);
  }
  if (!move) return;
  // The counter wraps from 65535 to 0 by itself, being 16 bits wide.
  const std::uint16_t seq = mouse_seq.fetch_add(1);
  (void)connection.send_datagram(encode_mouse_datagram({seq, move->x, move->y}));  // never retried
}

// Mirrors the connection's end into an atomic flag, so `send_input` and `viewer_is_closed` can
// test it without awaiting anything.
asio::awaitable<void> watch_close(std::shared_ptr<transport::Connection> connection,
                                  std::shared_ptr<std::atomic<bool>> closed) {
  co_await connection->closed();
  closed->store(true);
}

asio::awaitable<void> read_audio_datagrams(std::shared_ptr<transport::Connection> connection,
                                           async::Sender<std::pair<std::uint16_t, std::vector<std::uint8_t>>> out) {
  for (;;) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) co_return;
    auto audio = parse_audio_datagram(*datagram);
    // A datagram that does not parse as audio is skipped; only a failed read ends the loop.
    if (!audio) continue;
    (void)out.try_send({audio->seq, std::vector<std::uint8_t>(audio->payload.begin(), audio->payload.end())});
  }
}

// Plays on a 10 ms tick: a helper task queues datagrams as they arrive, and each tick moves them
// all into the jitter buffer and takes at most one packet out. The buffer is local to this
// coroutine and so needs no lock.
asio::awaitable<void> viewer_audio_playout(std::shared_ptr<transport::Connection> connection,
                                           std::shared_ptr<std::atomic<bool>> stop, AudioOutput audio,
                                           std::shared_ptr<async::TaskGroup> tasks) {
  using Pair = std::pair<std::uint16_t, std::vector<std::uint8_t>>;
  auto tx_rx_pair = async::make_channel<Pair>(async::kUnbounded);
  auto tx = std::move(std::get<0>(tx_rx_pair));
  auto rx = std::move(std::get<1>(tx_rx_pair));
  tasks->spawn(read_audio_datagrams(connection, std::move(tx)));
  AudioJitter jitter;
  auto next_tick = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop->load()) {
    // Take what has arrived, then play on the tick.
    for (;;) {
      auto status_pair_pair = rx.try_recv();
      auto status = std::move(std::get<0>(status_pair_pair));
      auto pair = std::move(std::get<1>(status_pair_pair));
      if (status != async::RecvStatus::item) break;
      reorder_push(jitter, pair->first, std::move(pair->second));
    }
    auto popped = reorder_pop(jitter);
    std::optional<Result<std::vector<float>>> samples;
    if (auto* packet = std::get_if<std::vector<std::uint8_t>>(&popped)) {
      samples = audio.decoder->decode(std::span<const std::uint8_t>(*packet));
    } else if (std::holds_alternative<AudioGap>(popped)) {
      // A gap still calls the decoder, without data, so that it can fill in for the lost packet.
      // When the buffer is not ready, nothing is decoded and the sink gets nothing for this tick.
      samples = audio.decoder->decode(std::nullopt);
    }
    // A sink without room loses these samples; waiting for it would delay the ticks that follow.
    if (samples && *samples) (void)audio.sink.try_send(std::move(**samples));
    // Ticks are counted from the previous tick, not from now, so decoding time does not add up to
    // drift. If the tick due at 110 ms is reached only at 135 ms, the next one is set to 145 ms.
    next_tick += 10ms;
    if (next_tick < Clock::now()) next_tick = Clock::now() + 10ms;  // late: no burst of ticks
    timer.expires_at(next_tick);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// Admission comes first, so a refused or failed start returns before any task or thread exists.
// Afterwards the two halves of the control stream go to the writer and the reader, and the
// remaining tasks are joined up through channels and shared flags.
asio::awaitable<std::expected<std::shared_ptr<ViewerSession>, SessionError>> ViewerSession::start(
    std::shared_ptr<transport::Connection> connection, ViewerConfig config,
    std::unique_ptr<codec::VideoDecoder> decoder, async::Sender<ViewerFrame> frame_tx,
    async::Sender<SessionEvent> event_tx, std::optional<AudioOutput> audio) {
  auto opened = co_await connection->open_bi();
  if (!opened) co_return std::unexpected(SessionError::transport(opened.error().text()));
  transport::BiStream control = std::move(*opened);
  auto welcome = co_await admission(*connection, control, config);
  if (!welcome) co_return std::unexpected(std::move(welcome.error()));

  auto p = std::make_shared<Private>();
  p->executor = co_await asio::this_coro::executor;
  p->tasks = std::make_shared<async::TaskGroup>(p->executor);
  p->welcome = std::move(*welcome);
  p->connection = connection;
  // From here on the session's destructor takes care of cleaning up: it cancels the tasks and
  // joins the decode thread.
  auto session = std::make_shared<ViewerSession>(p);

  auto control_tx_control_rx_pair = async::make_channel<ViewerMsg>(kControlChannelSize);

  auto control_tx = std::move(std::get<0>(control_tx_control_rx_pair));

  auto control_rx = std::move(std::get<1>(control_tx_control_rx_pair));
  p->control_tx = control_tx;
  p->tasks->spawn(viewer_control_writer(std::move(control.send), std::move(control_rx)));
  p->tasks->spawn(viewer_control_reader(std::move(control.recv), event_tx));

  auto packets_tx_packets_rx_pair = async::make_channel<ReceivedFrame>(async::kUnbounded);
  auto packets_tx = std::move(std::get<0>(packets_tx_packets_rx_pair));
  auto packets_rx = std::move(std::get<1>(packets_tx_packets_rx_pair));
  auto rtt_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  p->tasks->spawn(viewer_rtt_sampler(connection, p->stop, rtt_ms));

  // The callback goes to the decode thread, which cannot await, hence `try_send`: with the control
  // channel full the request is dropped.
  DecodeShared shared{p->stop, rtt_ms, p->recording_tap, [keyframes = control_tx]() mutable {
                        (void)keyframes.try_send(ViewerMsg{ViewerMsg::RequestKeyframe{}});
                      }};
  // Decoding has its own thread, so it does not hold up the executor that serves the network
  // tasks.
  p->decode_thread = std::thread(viewer_receive_loop, std::move(packets_rx), std::move(decoder), std::move(frame_tx),
                                 std::move(shared));
  // The sender is moved, not copied: once the accept task and its stream readers have ended, the
  // packet channel ends too.
  p->tasks->spawn(viewer_accept_streams(connection, std::move(packets_tx), p->tasks));

  if (audio && p->welcome.permissions.audio) {
    p->tasks->spawn(viewer_audio_playout(connection, p->stop, std::move(*audio), p->tasks));
  }
  // Lets go of the decoder and sink when the host did not grant audio, so nothing waits for sound
  // that will not come.
  audio.reset();

  auto input_tx_input_rx_pair = async::make_channel<InputEvent>(kInputQueueSize);

  auto input_tx = std::move(std::get<0>(input_tx_input_rx_pair));

  auto input_rx = std::move(std::get<1>(input_tx_input_rx_pair));
  p->input_tx = std::move(input_tx);
  p->tasks->spawn(viewer_input_forwarder(std::move(input_rx), control_tx));
  p->tasks->spawn(watch_close(connection, p->closed));
  // Drops this function's copy, leaving the one held by the control reader, so the event channel
  // can end with that task.
  event_tx.reset();
  co_return session;
}

// Mouse moves go as datagrams and only the newest position counts; all other events go in order
// through the input queue. It never waits, so it can be called outside a coroutine.
Result<void> ViewerSession::send_input(InputEvent event) {
  if (const auto* move = std::get_if<InputEvent::MouseMove>(&event.value)) {
    // A datagram goes its own way, never behind control messages.
    if (p_->stop->load() || p_->closed->load()) return fail("session closed");
    bool wake;
    {
      std::lock_guard lock(p_->mouse->mutex);
      // Only the move that fills an empty slot posts a wake-up. If three moves arrive before the
      // executor runs, the first posts, the other two overwrite, and one datagram carries the
      // third position.
      wake = !p_->mouse->newest;
      p_->mouse->newest = *move;
    }
    if (wake) {
      // The handler holds the connection weakly, so a wake-up still queued does not keep it alive.
      asio::post(p_->executor, [pending = p_->mouse, weak = std::weak_ptr<transport::Connection>(p_->connection),
                                seq = p_->mouse_seq] {
        if (auto c = weak.lock()) send_newest_mouse(*pending, *c, *seq);
      });
    }
    return {};
  }
  if (p_->input_tx.try_send(std::move(event)) != async::TrySend::sent) return fail("session closed");
  return {};
}

// Runs on the session's executor whatever executor the caller uses. The shared pointer passed into
// the body keeps the session alive until the close is done.
asio::awaitable<void> viewer_leave(std::shared_ptr<ViewerSession> session) {
  auto body = [](std::shared_ptr<ViewerSession> s) -> asio::awaitable<void> {
    // A full control channel holds `Bye` back for at most a second: leaving never hangs.
    auto& p = Access::of(*s);
    auto send = p.control_tx.send(ViewerMsg{ViewerMsg::Bye{}});
    (void)co_await async::with_timeout(std::move(send), 1s);
    p.stop->store(true);
    // Queuing `Bye` does not send it; the pause gives the control writer time to write it before
    // the close cuts the connection off.
    co_await async::sleep_for(50ms);
    p.connection->close(0, "viewer left");
  };
  auto task = body(session);
  co_await asio::co_spawn(Access::of(*session).executor, std::move(task), asio::use_awaitable);
}

namespace {

// Waits for room in the control channel. Success means the message was queued, not that the host
// has received or accepted it.
asio::awaitable<Result<void>> queue_request(std::shared_ptr<ViewerSession> session, ViewerMsg msg) {
  auto send = Access::of(*session).control_tx.send(std::move(msg));
  const bool send_ok = static_cast<bool>(co_await std::move(send));
  if (!send_ok) co_return fail("session closed");
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> viewer_send(std::shared_ptr<ViewerSession> session, ViewerMsg msg) {
  co_return co_await queue_request(std::move(session), std::move(msg));
}

asio::awaitable<Result<void>> viewer_send_set_recording(std::shared_ptr<ViewerSession> session, bool on) {
  auto q = queue_request(std::move(session), ViewerMsg{ViewerMsg::SetRecording{on}});
  co_return co_await std::move(q);
}

asio::awaitable<Result<void>> viewer_request_keyframe(std::shared_ptr<ViewerSession> session) {
  auto q = queue_request(std::move(session), ViewerMsg{ViewerMsg::RequestKeyframe{}});
  co_return co_await std::move(q);
}

namespace {

// The same queueing with the error recast as a transport `SessionError`, for the requests below
// that report that type.
asio::awaitable<std::expected<void, SessionError>> queue_for_host(std::shared_ptr<ViewerSession> session,
                                                                  ViewerMsg msg) {
  auto queued = co_await queue_request(std::move(session), std::move(msg));
  if (!queued) co_return std::unexpected(SessionError::transport(queued.error().text()));
  co_return std::expected<void, SessionError>{};
}

}  // namespace

asio::awaitable<std::expected<void, SessionError>> viewer_set_quality(std::shared_ptr<ViewerSession> session,
                                                                      std::string preset, std::uint32_t max_fps) {
  auto q = queue_for_host(std::move(session), ViewerMsg{ViewerMsg::SetQuality{std::move(preset), max_fps}});
  co_return co_await std::move(q);
}

// Success says nothing about the switch itself: the host's `MonitorChanged` or `Denied` arrives
// later as a session event.
asio::awaitable<std::expected<void, SessionError>> viewer_select_monitor(std::shared_ptr<ViewerSession> session,
                                                                         std::uint32_t monitor) {
  auto q = queue_for_host(std::move(session), ViewerMsg{ViewerMsg::SelectMonitor{monitor}});
  co_return co_await std::move(q);
}

asio::awaitable<std::expected<void, SessionError>> viewer_restart(std::shared_ptr<ViewerSession> session) {
  auto q = queue_for_host(std::move(session), ViewerMsg{ViewerMsg::Restart{}});
  co_return co_await std::move(q);
}

asio::awaitable<std::expected<void, SessionError>> viewer_set_privacy(std::shared_ptr<ViewerSession> session, bool on) {
  auto q = queue_for_host(std::move(session), ViewerMsg{ViewerMsg::SetPrivacy{on}});
  co_return co_await std::move(q);
}

asio::awaitable<std::expected<void, SessionError>> viewer_chat(std::shared_ptr<ViewerSession> session,
                                                               std::string text) {
  // The limit counts bytes, not characters, and a text of exactly `kChatLimit` passes. Checked
  // here, an oversized text never reaches the control channel.
  if (text.size() > kChatLimit) co_return std::unexpected(SessionError(ProtocolError::too_large(text.size())));
  auto q = queue_for_host(std::move(session), ViewerMsg{ViewerMsg::Chat{std::move(text)}});
  co_return co_await std::move(q);
}

// Empties the tap that `record_to` filled. The host is not told; that takes
// `viewer_send_set_recording`.
void viewer_stop_recording(const std::shared_ptr<ViewerSession>& session) {
  Access::of(*session).recording_tap->clear();
}

// True once the connection itself has closed; `stop_media` alone does not change it.
bool viewer_is_closed(const std::shared_ptr<ViewerSession>& session) { return Access::of(*session).closed->load(); }

void viewer_input_task(ViewerSessions& engine, std::string_view session_id, InputEvent event) {
  auto session = engine.viewer_session(session_id);
  if (!session) return;                            // "no such session": dropped without a report
  (void)(*session)->send_input(std::move(event));  // a session that can take no more drops it
}

Error error_text(const SessionError& error) { return Error(session_error_text(error)); }

// Hands frames to the sink in channel order until the channel ends, then reports the end once,
// after the last frame. The sink is called directly, so a slow `on_frame` delays the frames behind
// it.
asio::awaitable<void> forward_frames(async::Receiver<ViewerFrame> frames, std::shared_ptr<FrameSink> sink,
                                     std::string session_id) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) break;
    sink->on_frame(session_id, *frame);
  }
  sink->on_end(session_id);
}

}  // namespace tw::session
