#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "recording/recorder_state.hpp"
#include "recording/recording.hpp"

namespace tw::engine {

namespace {

/// Every 120th frame (about four seconds at 30 fps) the folder is counted against the limit.
constexpr std::uint64_t kStorageCheckEvery = 120;

/// The next frame of the tap; none once every sender is gone.
std::optional<RecordingFrame> next_frame(async::Receiver<RecordingFrame>& frames) {
  for (;;) {
    auto [status, frame] = frames.recv_for(std::chrono::hours(1));
    if (status == async::RecvStatus::item) return std::move(frame);
    if (status == async::RecvStatus::closed) return std::nullopt;
  }
}

}  // namespace

Result<AccessUnitOutcome> Recorder::record_access_unit(const RecordingFrame& frame) {
  return s_->record({frame.data, frame.pts_us, frame.width, frame.height, frame.keyframe});
}

void recorder_thread(RecorderContext context, const std::function<void()>& on_self_stop) {
  std::optional<std::string> reason;
  for (std::uint64_t number = 1;; ++number) {
    auto frame = next_frame(context.frames);
    if (!frame) break;
    auto outcome = context.recorder.record_access_unit(*frame);
    if (!outcome) {
      reason = kWriteFailedPrefix + outcome.error().text();
      break;
    }
    if (*outcome == AccessUnitOutcome::size_changed) {
      // The new size goes into a recording of its own; until one can be created, frames of the
      // new size are not recorded and the next one tries again.
      const RecordingInfo& current = context.recorder.info();
      auto next = create_recording(context.location, current.peer_name, current.peer_id);
      if (next) {
        Recorder done = std::exchange(context.recorder, std::move(*next));
        (void)done.finish();
      }
      (void)context.recorder.record_access_unit(*frame);
    }
    if (number % kStorageCheckEvery == 0 && context.storage_limit != 0 &&
        recordings_bytes_used(context.location) >= context.storage_limit) {
      reason = kStorageLimitReached;
      break;
    }
  }
  if (reason) {
    if (on_self_stop) on_self_stop();
    if (context.stop_session) context.stop_session();
  }
  auto finished = context.recorder.finish();
  event::Recording stopped{context.session_id, false, std::move(reason), std::nullopt};
  if (finished) stopped.recording = std::move(*finished);
  if (context.events) context.events->push(EngineEvent{std::move(stopped)});
}

boost::asio::awaitable<void> recording_stop_task(std::shared_ptr<session::ViewerSession> session) {
  session::viewer_stop_recording(session);
  (void)co_await session::viewer_send_set_recording(session, false);
}

// ---- the session's recorder handle ----

struct RecorderJoin::Run {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool threw = false;
};

struct RecorderSlot::Shared {
  std::mutex mutex;
  std::shared_ptr<RecorderJoin::Run> run;
};

Result<void> RecorderJoin::wait() const {
  std::unique_lock lock(run_->mutex);
  run_->ended_cv.wait(lock, [this] { return run_->ended; });
  if (run_->threw) return fail("the recorder stopped unexpectedly");
  return {};
}

RecorderSlot::RecorderSlot() : shared_(std::make_shared<Shared>()) {}

RecorderSlot::~RecorderSlot() = default;

bool RecorderSlot::recording() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->run != nullptr;
}

Result<RecorderJoin> RecorderSlot::start(RecorderContext context) {
  auto run = std::make_shared<RecorderJoin::Run>();
  bool busy = false;
  {
    std::lock_guard lock(shared_->mutex);
    busy = shared_->run != nullptr;
    if (!busy) shared_->run = run;
  }
  if (busy) {
    // Nothing was recorded into it: finishing removes its files.
    (void)context.recorder.finish();
    return fail("this session is already being recorded");
  }
  // The thread is detached and reports its end through `run`: whoever takes the handle waits on
  // that, and a recorder that stops by itself can give up its place in the slot at once.
  std::weak_ptr<Shared> slot = shared_;
  auto body = [context = std::move(context), run, slot]() mutable {
    ::pthread_setname_np(::pthread_self(), "tw-recorder");
    bool threw = false;
    try {
      recorder_thread(std::move(context), [&run, &slot] {
        auto shared = slot.lock();
        if (!shared) return;
        std::lock_guard lock(shared->mutex);
        if (shared->run == run) shared->run.reset();
      });
    } catch (...) {
      threw = true;
    }
    {
      std::lock_guard lock(run->mutex);
      run->ended = true;
      run->threw = threw;
    }
    run->ended_cv.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(shared_->mutex);
    shared_->run.reset();
    return fail(std::string("the recorder could not start: ") + e.what());
  }
  return RecorderJoin(std::move(run));
}

std::optional<RecorderJoin> RecorderSlot::take() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->run) return std::nullopt;
  return RecorderJoin(std::exchange(shared_->run, nullptr));
}

}  // namespace tw::engine
