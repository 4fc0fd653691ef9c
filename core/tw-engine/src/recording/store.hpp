#pragma once
// The store's steps with their inputs pinned, for tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "recording/recording_store.hpp"

namespace tw::engine::recording {

/// The id's two parts: the Unix second of creation and a random number.
struct NewRecordingId {
  std::uint64_t unix_seconds = 0;
  std::uint32_t random = 0;
};

/// "{seconds}-{8 lower-case hex digits}".
std::string recording_id(NewRecordingId id);

/// `create_recording` with a given id instead of the clock and the random source.
Result<Recorder> create_recording(const RecordingsLocation& location, std::string_view peer_name,
                                  std::string_view peer_id, NewRecordingId id);

/// The first 80 characters of the name; only the ASCII digits of the id, at most 12.
std::string sidecar_peer_name(std::string_view name);
std::string sidecar_peer_id(std::string_view id);

/// "Tarnwick {name} {started}.mp4" with the name reduced to ASCII letters, digits, "-" and
/// spaces, then trimmed.
std::string export_file_name(const RecordingInfo& info);

}  // namespace tw::engine::recording
