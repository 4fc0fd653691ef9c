#pragma once
/// Session recordings: the recorder thread that writes a viewer session's recording tap into
/// the recordings folder (recording_store.hpp), and the session's handle on that thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_log.hpp"
#include "recording/recording_store.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/common/result.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {

inline constexpr const char* kStorageLimitReached = "the recording storage limit was reached";
inline constexpr const char* kWriteFailedPrefix = "the recording could not be written: ";

/// What one recorder thread owns.
struct RecorderContext {
  Recorder recorder;
  RecordingsLocation location;
  std::string session_id;
  /// The receiving end of the session's recording tap.
  async::Receiver<RecordingFrame> frames;
  /// Bytes all containers may take (`recording_quota_mb` × 1,048,576); 0 = no limit.
  std::uint64_t storage_limit = 0;
  /// Called on the recorder thread, without waiting, when it stops by itself (storage limit or
  /// write failure): the engine starts `recording_stop_task` on its runtime here.
  std::function<void()> stop_session;
  /// Where the final "recording" event goes.
  std::shared_ptr<EventLog> events;
};

/// The body of a recorder thread: records every frame of the tap until it closes, the storage
/// limit is reached (checked every 120th frame) or a write fails; a change of picture size
/// finishes the recording and goes on in a new one. `on_self_stop` runs first when it stops by
/// itself. Queues the "recording" event {session id, off, reason, finished recording} last.
void recorder_thread(RecorderContext context, const std::function<void()>& on_self_stop = {});

/// Removes the session's recording tap and tells the host that recording stopped; outcomes ignored.
boost::asio::awaitable<void> recording_stop_task(std::shared_ptr<session::ViewerSession> session);

/// A finished recorder thread's outcome.
class RecorderJoin {
public:
  struct Run;
  explicit RecorderJoin(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  /// Blocks until the thread has ended; "the recorder stopped unexpectedly" when it ended by an
  /// exception.
  Result<void> wait() const;

private:
  std::shared_ptr<Run> run_;
};

/// A viewer session's recorder handle: empty, or the running recorder thread. A recorder that
/// stops by itself empties it, so the next start works without a stop first.
class RecorderSlot {
public:
  RecorderSlot();
  ~RecorderSlot();
  RecorderSlot(const RecorderSlot&) = delete;
  RecorderSlot& operator=(const RecorderSlot&) = delete;

  bool recording() const;
  /// Starts the recorder thread and keeps its handle (the caller gets a copy to wait on, which
  /// stays valid after the thread has given up its place); "this session is already being
  /// recorded" when one is there (the context's recording is then removed and its channel closed).
  Result<RecorderJoin> start(RecorderContext context);
  /// Takes the handle out; none when not recording.
  std::optional<RecorderJoin> take();

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tw::engine
