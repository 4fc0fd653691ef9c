#pragma once
/// Session recordings: encrypted containers of fragmented MP4 in the recordings folder, the
/// recorder that writes them from a viewer session's recording tap, and the store operations the
/// engine's commands and the recordings scheme call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/events.hpp"
#include "tw/engine/recording_info.hpp"
#include "tw/common/async/channel.hpp"
#include "tw/session/viewer.hpp"

namespace tw::engine {

/// Where recordings live and what opens them.
struct RecordingsLocation {
  std::filesystem::path folder;
  std::shared_ptr<crypto::SecureStore> store;
  /// Serialises the first making of the recording key across threads and processes.
  std::filesystem::path key_lock;
};

/// The data directory's "recordings" folder, with the key's lock file beside it.
RecordingsLocation recordings_location(const std::filesystem::path& data_dir,
                                       std::shared_ptr<crypto::SecureStore> store);

/// The largest container that in-app playback decrypts into memory (768 MiB).
inline constexpr std::uint64_t kPlaybackLimit = 805306368;

/// One access unit from the session's recording tap (Annex B, presentation time in µs).
using RecordingFrame = session::RecordedUnit;

enum class AccessUnitOutcome {
  written,       ///< the access unit is in the recording
  skipped,       ///< nothing usable (before the first key frame with parameter sets, or only those)
  size_changed,  ///< its size differs from the recording's; nothing changed
};

/// One open recording: its container, the MP4 stream being written into it and its sidecar.
class Recorder {
public:
  struct State;
  explicit Recorder(std::unique_ptr<State> state);
  Recorder(Recorder&&) noexcept;
  Recorder& operator=(Recorder&&) noexcept;
  ~Recorder();

  /// "recording closed" after `finish`; otherwise a write error of the container.
  Result<AccessUnitOutcome> record_access_unit(const RecordingFrame& frame);
  /// Writes what is pending, closes the container and completes the sidecar. Nothing when no
  /// access unit was ever accepted (both files are then removed). Closes the recorder whatever
  /// the outcome.
  Result<std::optional<RecordingInfo>> finish();
  /// The sidecar record as it stands.
  const RecordingInfo& info() const;

private:
  std::unique_ptr<State> s_;
};

/// Creates the folder, a new id, the container with its header and the first sidecar. A
/// container whose sidecar cannot be written is removed again.
Result<Recorder> create_recording(const RecordingsLocation& location, std::string_view peer_name,
                                  std::string_view peer_id);

/// Bytes taken by containers in the folder (0 when it cannot be listed).
std::uint64_t recordings_bytes_used(const RecordingsLocation& location);

/// The listed recordings, newest first (`list_recording_infos` of the folder).
std::vector<RecordingInfo> list_recording_infos(const RecordingsLocation& location);

/// Removes the container, then the sidecar. "unknown recording" for an invalid id or when
/// neither exists; a file that exists but cannot be removed fails with
/// "the recording could not be deleted: " and the cause.
Result<void> delete_recording_files(const RecordingsLocation& location, std::string_view id);

/// Decrypts a listed recording into "Tarnwick {name} {started}.mp4" in `destination`, written
/// under a temporary name of its own and renamed; the written file's path. The file is the stream finished
/// for players: its whole fragments, its length and an index of its fragments.
Result<std::filesystem::path> export_recording_file(const RecordingsLocation& location, std::string_view id,
                                                    const std::filesystem::path& destination);

/// The decrypted MP4 stream of a recording, finished for players as the export is; containers
/// above `limit` bytes are refused. A recording still being written gives the whole fragments
/// that reached the disk.
Result<std::vector<std::uint8_t>> open_recording(const RecordingsLocation& location, std::string_view id,
                                                 std::uint64_t limit);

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
