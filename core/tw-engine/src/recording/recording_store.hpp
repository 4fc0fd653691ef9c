#pragma once
/// The recordings folder and what is stored in it: the recorder that writes one recording's
/// encrypted container of fragmented MP4, and the store operations (create, count, list,
/// delete, export, open for playback). Independent of the sessions: the recorder thread and
/// the recording tap that feed a recorder are in recording.hpp.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/result.hpp"
#include "tw/crypto/secure_store.hpp"
#include "tw/engine/recording_info.hpp"

namespace tw::session {
struct RecordedUnit;
}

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

/// One access unit from the session's recording tap (Annex B, presentation time in µs);
/// defined with the tap in tw/session/viewer.hpp.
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
/// under a temporary name of its own and renamed; the written file's path. The file is the
/// stream finished for players: its whole fragments, its length and an index of its fragments.
Result<std::filesystem::path> export_recording_file(const RecordingsLocation& location, std::string_view id,
                                                    const std::filesystem::path& destination);

/// The decrypted MP4 stream of a recording, finished for players as the export is; containers
/// above `limit` bytes are refused. A recording still being written gives the whole fragments
/// that reached the disk.
Result<std::vector<std::uint8_t>> open_recording(const RecordingsLocation& location, std::string_view id,
                                                 std::uint64_t limit);

}  // namespace tw::engine
