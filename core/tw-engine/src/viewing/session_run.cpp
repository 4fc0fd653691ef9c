// A running viewer session's engine tasks: pictures to the frame sink, the host's notices,
// statistics and clipboard, and the service's end of the session.
#include "viewing/session_run.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/engine_parts.hpp"
#include "hosting/hosting.hpp"
#include "recording/recording_commands.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/session_records.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/session.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kEndWatchPeriod = 1s;

std::string path_text(const std::shared_ptr<transport::TransportSession>& transport) {
  if (!transport) return "connecting";
  switch (transport->path_status().category) {
    case transport::PathCategory::lan: return "lan";
    case transport::PathCategory::direct: return "direct";
    case transport::PathCategory::relay: return "relay";
    default: return "connecting";
  }
}

std::uint32_t whole_ms(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

/// The clipboard's state as the loop last saw and wrote it.
struct ClipboardMarks {
  std::uint32_t last_seen = 0;
  std::uint32_t own_write = 0;
};

}  // namespace

asio::awaitable<void> forward_viewer_frames(std::string id, async::Receiver<session::ViewerFrame> frames,
                                            std::shared_ptr<ViewerEntry> entry, std::shared_ptr<Locked<FrameSize>> size,
                                            std::shared_ptr<EngineParts> engine) {
  for (;;) {
    auto frame = co_await frames.recv();
    if (!frame) co_return;
    const auto& picture = frame->picture;
    const auto width = picture ? static_cast<std::uint32_t>(picture->width) : 0u;
    const auto height = picture ? static_cast<std::uint32_t>(picture->height) : 0u;
    entry->frames_decoded.fetch_add(1);
    keep_wanted_picture(*entry, picture);
    size->set(FrameSize{width, height});
    // Called outside the slot's lock: a sink that takes its time holds up this session alone.
    if (auto sink = engine->frame_sink().get()) sink->on_frame(id, *frame);
  }
}

asio::awaitable<void> viewer_event_loop(std::string id, async::Receiver<session::SessionEvent> events,
                                        std::shared_ptr<ViewerEntry> entry, std::shared_ptr<Locked<FrameSize>> size,
                                        std::shared_ptr<EngineParts> engine,
                                        std::shared_ptr<input::ClipboardAccess> clipboard) {
  using Event = session::SessionEvent;
  const auto time = engine->signaling_options().time;
  const auto& log = engine->events();
  // The platform's clipboard may keep a caller waiting (a slow owner of the selection): every
  // call goes to the blocking pool, so the wait holds up this loop alone.
  auto& pool = *engine->runtime().blocking;
  auto read_sequence = [clipboard] { return clipboard->sequence_number(); };
  ClipboardMarks marks;
  if (clipboard) {
    marks.last_seen = marks.own_write = co_await pool.run(read_sequence);
  }
  std::uint64_t last_frames = 0;
  std::string reason = "the connection closed";
  auto next_tick = time->now() + kStatsPeriod;

  for (bool running = true; running;) {
    auto receive = events.recv();
    auto tick = time->sleep_until(next_tick);
    auto first = co_await (std::move(receive) || std::move(tick));
    if (first.index() == 0) {
      auto& event = std::get<0>(first);
      if (!event) break;  // the control reader is gone
      answer_recording_request(*entry, *event);
      if (auto* copied = std::get_if<Event::Clipboard>(&event->value)) {
        if (!entry->clipboard_sync.load() || !clipboard) continue;
        auto write = pool.run([clipboard, text = std::move(copied->text)]() -> std::optional<std::uint32_t> {
          if (!clipboard->set_text(text)) return std::nullopt;
          return clipboard->sequence_number();
        });
        // Noted as our own write, so the next tick does not send the host's text back.
        if (auto written = co_await std::move(write)) marks.last_seen = marks.own_write = *written;
        continue;
      }
      std::visit(
          [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Event::MonitorChanged>) {
              size->set(FrameSize{e.width, e.height});
            } else if constexpr (std::is_same_v<E, Event::Chat>) {
              log->push({event::Chat{id, "them", std::move(e.text), static_cast<std::uint64_t>(unix_time())}});
            } else if constexpr (std::is_same_v<E, Event::Restarting>) {
              entry->host_restarting.store(true);
              log->push({event::HostRestarting{id}});
            } else if constexpr (std::is_same_v<E, Event::PrivacyChanged>) {
              log->push({event::Privacy{id, e.on}});
            } else if constexpr (std::is_same_v<E, Event::Ended>) {
              reason = std::move(e.reason);
              running = false;
            }
          },
          event->value);
      continue;
    }

    next_tick += kStatsPeriod;
    if (next_tick < time->now()) next_tick = time->now() + kStatsPeriod;  // late: no burst of ticks
    if (session::viewer_is_closed(entry->session)) break;
    const std::uint64_t frames = entry->frames_decoded.load();
    const std::uint64_t fps =
        std::min<std::uint64_t>((frames - last_frames) * 2, std::numeric_limits<std::uint32_t>::max());
    last_frames = frames;
    const FrameSize shown = size->get();
    const auto rtt = entry->session->connection()->stats().smoothed_rtt;
    log->push({event::SessionStats{id, path_text(entry->transport), whole_ms(rtt), static_cast<std::uint32_t>(fps),
                                   shown.width, shown.height}});

    if (!entry->clipboard_sync.load() || !clipboard) continue;
    const std::uint32_t seq = co_await pool.run(read_sequence);
    if (seq == marks.last_seen) continue;
    marks.last_seen = seq;
    if (seq == marks.own_write) continue;
    auto read = pool.run([clipboard] { return clipboard->get_text(); });
    auto text = co_await std::move(read);
    if (!text || !*text || (*text)->size() > kClipboardLimit) continue;
    auto send =
        session::viewer_send(entry->session, session::ViewerMsg{session::ViewerMsg::Clipboard{std::move(**text)}});
    (void)co_await std::move(send);  // a closed session drops the text
  }

  if (auto stored = entry->end_reason.get()) reason = std::move(*stored);
  // Nothing of the session outlives its loop: the decoding thread stops, which ends the frame
  // task, and the connection closes if the host has not closed it.
  entry->session->stop_media();
  if (!session::viewer_is_closed(entry->session)) entry->session->connection()->close(0, "viewer left");
  co_await cleanup_session(engine, id, std::move(reason), entry);
}

asio::awaitable<void> watch_viewer_session_end(std::shared_ptr<async::TimeSource> time, CpSubscription subscription,
                                               std::shared_ptr<session::ViewerSession> session,
                                               std::shared_ptr<ViewerEntry> entry) {
  auto next_tick = time->now() + kEndWatchPeriod;
  for (;;) {
    auto receive = subscription.queue().recv();
    auto tick = time->sleep_until(next_tick);
    auto first = co_await (std::move(receive) || std::move(tick));
    if (first.index() == 1) {
      next_tick += kEndWatchPeriod;
      if (next_tick < time->now()) next_tick = time->now() + kEndWatchPeriod;
      if (session::viewer_is_closed(session)) co_return;
      continue;
    }
    auto& message = std::get<0>(first);
    if (!message) co_return;
    if (message->from != kServerSender || message->type != "srv.session_ended") continue;
    const auto ended = message->decode_body<Ended>();
    entry->end_reason.set(session_end_reason(ended ? ended->reason : std::string()));
    // The event loop sees the close and cleans up with the stored reason.
    co_await session::viewer_leave(std::move(session));
    co_return;
  }
}

}  // namespace tw::engine
