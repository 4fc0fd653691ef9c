#include "recording/recording_commands.hpp"

#include <boost/asio/co_spawn.hpp>

#include "engine/engine_parts.hpp"
#include "recording/recording.hpp"
#include "tw/common/async/task_failure.hpp"
#include "tw/common/async/timeout.hpp"
#include "tw/common/utf8.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMebibyte = 1'048'576;

std::uint64_t unix_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::shared_ptr<async::TimeSource> or_steady(std::shared_ptr<async::TimeSource> time) {
  return time ? std::move(time) : async::TimeSource::steady();
}

/// The running viewer session under `id`, with its session ("no such session" otherwise).
Result<std::shared_ptr<ViewerEntry>> live_entry(EngineParts& engine, std::string_view id) {
  auto entry = engine.viewer_session(id);
  if (!entry) return entry;
  if (!(*entry)->session) return fail("no such session");
  return entry;
}

/// Whether `entry` is still the session listed under `id`.
bool still_listed(EngineParts& engine, std::string_view id, const std::shared_ptr<ViewerEntry>& entry) {
  auto listed = engine.viewer_session(id);
  return listed && *listed == entry;
}

/// A blocking job's result, or `join_error_text` when the job threw.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> job(async::BlockingPool& pool, F f) {
  std::exception_ptr failure;
  try {
    co_return co_await pool.run(std::move(f));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return std::unexpected(join_error_text(failure));
}

/// Opens a fresh recording tap: the receiver of every access unit from now on, starting with the
/// key frame asked for here.
asio::awaitable<async::Receiver<RecordingFrame>> start_tap(std::shared_ptr<session::ViewerSession> session) {
  auto [tx, rx] = async::make_channel<RecordingFrame>(async::kUnbounded);
  session->record_to(std::move(tx));
  (void)co_await session::viewer_request_keyframe(std::move(session));
  co_return std::move(rx);
}

/// Undoes what a start did after the host may have consented: no tap, and the host's notice off.
asio::awaitable<void> withdraw_start(std::shared_ptr<session::ViewerSession> session) {
  co_await recording_stop_task(std::move(session));
}

/// Clears `record_starting` when the start ends, however it ends.
struct StartingFlag {
  std::atomic<bool>& flag;
  ~StartingFlag() { flag.store(false); }
};

}  // namespace

void keep_wanted_picture(ViewerEntry& entry, const std::shared_ptr<const common::Picture>& picture) {
  if (!entry.picture_wanted.exchange(false)) return;
  auto dropped = entry.picture_slot.replace(picture);
}

void answer_recording_request(ViewerEntry& entry, const session::SessionEvent& event) {
  std::optional<RecordingAnswer> answer;
  if (const auto* changed = std::get_if<session::SessionEvent::RecordingChanged>(&event.value)) {
    if (changed->on) answer = RecordingAnswer::accepted;
  } else if (const auto* denied = std::get_if<session::SessionEvent::Denied>(&event.value)) {
    if (denied->feature == "recording") answer = RecordingAnswer::refused;
  }
  if (!answer) return;
  auto waiting = entry.recording_answer.take();
  if (waiting) (void)waiting.try_send(*answer);
}

Error join_error_text(std::exception_ptr failure) { return Error(async::describe_exception(failure)); }

std::string path_text(const fs::path& path) {
  const std::string& bytes = path.native();
  if (common::valid_utf8(bytes)) return bytes;
  std::string text;
  for (char32_t c : common::decode_utf8_lossy(bytes)) common::append_utf8(text, c);
  return text;
}

asio::awaitable<Result<std::string>> screenshot(std::shared_ptr<EngineParts> engine, std::string id,
                                                std::shared_ptr<async::TimeSource> time) {
  time = or_steady(std::move(time));
  auto entry = live_entry(*engine, id);
  if (!entry) co_return std::unexpected(entry.error());
  auto& e = **entry;
  (void)e.picture_slot.take();
  e.picture_wanted.store(true);
  (void)co_await session::viewer_request_keyframe(e.session);

  std::shared_ptr<const common::Picture> picture;
  for (int look = 0; look < kPictureLooks && !picture; ++look) {
    co_await time->sleep_for(kPictureLookEvery);
    picture = e.picture_slot.take();
  }
  if (!picture) co_return fail(std::string(kNoPictureToSave));

  const fs::path folder = engine->platform()->pictures_dir();
  const fs::path path = folder / ("Screenshot " + std::to_string(unix_seconds()) + ".png");
  auto write = job(*engine->runtime().blocking, [&folder, &path, &picture]() -> Result<void> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return write_screenshot_png(path, static_cast<std::uint32_t>(picture->width),
                                static_cast<std::uint32_t>(picture->height), picture->data);
  });
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(written.error());
  co_return path_text(path);
}

asio::awaitable<Result<void>> record_start(std::shared_ptr<EngineParts> engine, std::string id,
                                           std::shared_ptr<async::TimeSource> time) {
  time = or_steady(std::move(time));
  auto found = live_entry(*engine, id);
  if (!found) co_return std::unexpected(found.error());
  const std::shared_ptr<ViewerEntry> entry = *found;
  const auto session = entry->session;
  // One start at a time: an overlapping second start is refused as the running one will be.
  if (entry->recorder_handle.recording() || entry->record_starting.exchange(true)) {
    co_return fail(std::string(kAlreadyRecording));
  }
  StartingFlag starting{entry->record_starting};
  if (entry->recorder_handle.recording()) co_return fail(std::string(kAlreadyRecording));

  const std::uint64_t limit = std::uint64_t(engine->config().recording_quota_mb) * kMebibyte;
  const RecordingsLocation location = engine->recordings_location();
  if (limit != 0) {
    auto count = engine->runtime().blocking->run([&location] { return recordings_bytes_used(location); });
    const std::uint64_t used = co_await std::move(count);
    if (used >= limit) co_return fail(std::string(kRecordingLimitIsReached));
  }

  auto [answer_tx, answer_rx] = async::make_channel<RecordingAnswer>(1);
  entry->recording_answer.set(std::move(answer_tx));
  if (auto asked = co_await session::viewer_send_set_recording(session, true); !asked) {
    co_return std::unexpected(session::error_text(session::SessionError::transport(asked.error().text())));
  }
  const auto answer = co_await async::with_timeout(*time, answer_rx.recv(), kRecordingAnswerLimit);
  if (!answer || !*answer) {
    (void)entry->recording_answer.take();
    // A consent that arrives after the limit would leave the host's notice on for nothing.
    co_await withdraw_start(session);
    co_return fail(std::string(kRecordingNotAnswered));
  }
  if (**answer == RecordingAnswer::refused) co_return fail(std::string(kRecordingNotAllowed));
  // The session may have been cleaned up while the host was asked: a tap opened now would keep a
  // dead session alive and a recorder running that nobody can stop.
  if (!still_listed(*engine, id, entry)) {
    co_await withdraw_start(session);
    co_return fail("no such session");
  }

  auto frames = co_await start_tap(session);
  auto create = job(*engine->runtime().blocking,
                    [&location, &entry] { return create_recording(location, entry->peer_name, entry->peer_id); });
  auto recorder = co_await std::move(create);
  if (!recorder) {
    co_await withdraw_start(session);
    co_return std::unexpected(recorder.error());
  }
  // A recorder that stops by itself (storage limit, write failure) ends the tap and the host's
  // notice through the engine, which may be gone by then.
  std::weak_ptr<EngineParts> weak = engine;
  auto stop_session = [weak, session] {
    if (auto e = weak.lock()) e->spawn(recording_stop_task(session));
  };
  RecorderContext context{std::move(*recorder),    location,        id, std::move(frames), limit,
                          std::move(stop_session), engine->events()};
  auto started = entry->recorder_handle.start(std::move(context));
  if (!started) {
    co_await withdraw_start(session);
    co_return std::unexpected(started.error());
  }
  // A clean-up that ran while the tap and the file were opened found no recorder to stop. Once
  // the entry has left the table, removing the tap here ends the recorder, whether this start or
  // a clean-up that came just now holds its handle.
  if (!still_listed(*engine, id, entry)) {
    co_await withdraw_start(session);
    if (auto recorder = entry->recorder_handle.take()) {
      auto wait = job(*engine->runtime().blocking, [&recorder] { return recorder->wait(); });
      (void)co_await std::move(wait);
    }
    co_return fail("no such session");
  }
  engine->events()->push(EngineEvent{event::Recording{id, true, std::nullopt, std::nullopt}});
  co_return Result<void>{};
}

asio::awaitable<Result<void>> record_stop(std::shared_ptr<EngineParts> engine, std::string id) {
  auto found = live_entry(*engine, id);
  if (!found) co_return std::unexpected(found.error());
  const std::shared_ptr<ViewerEntry> entry = *found;
  auto recorder = entry->recorder_handle.take();
  if (!recorder) co_return fail(std::string(kNotRecording));
  co_await recording_stop_task(entry->session);
  auto wait = job(*engine->runtime().blocking, [&recorder] { return recorder->wait(); });
  co_return co_await std::move(wait);
}

asio::awaitable<Result<std::string>> recording_export(std::shared_ptr<EngineParts> engine, std::string id) {
  const RecordingsLocation location = engine->recordings_location();
  const fs::path destination = engine->platform()->recordings_dir();
  auto run = job(*engine->runtime().blocking, [&location, &id, &destination]() -> Result<std::string> {
    auto path = export_recording_file(location, id, destination);
    if (!path) return fail(path.error());
    return path_text(*path);
  });
  co_return co_await std::move(run);
}

}  // namespace tw::engine
