#pragma once
/// The sidecar beside each recording, its file names, and the listing the recordings screen shows.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tw/common/json.hpp"
#include "tw/common/result.hpp"

namespace tw::engine {

/// Describes one recording without opening it.
struct RecordingInfo {
  std::string id;
  std::string peer_name;
  std::string peer_id;
  std::uint64_t started = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool complete = false;

  friend bool operator==(const RecordingInfo&, const RecordingInfo&) = default;
};

/// The compact text of a sidecar.
std::string serialize_recording_info(const RecordingInfo& info);
/// The same record as one element of the front end's list; the same text as the sidecar.
std::string serialize_recording_entry(const RecordingInfo& info);
/// A JSON array of entries, in the given order.
std::string serialize_recording_list(const std::vector<RecordingInfo>& infos);

Result<RecordingInfo> deserialize_recording_info(std::string_view bytes);

/// 1 to 64 ASCII letters, digits and "-".
bool is_valid_recording_id(std::string_view id);

/// "<folder>/<id>.json"; fails with "unknown recording" for an invalid id.
Result<std::filesystem::path> recording_sidecar_path(const std::filesystem::path& folder, std::string_view id);
/// "<folder>/<id>.twrec"; fails with "unknown recording" for an invalid id.
Result<std::filesystem::path> recording_file_path(const std::filesystem::path& folder, std::string_view id);

/// Writes the sidecar to "<id>.json.tmp" and renames it over "<id>.json"; fails with the file
/// system's error.
Result<void> write_recording_sidecar(const std::filesystem::path& folder, const RecordingInfo& info);

/// Removes a recording, then its sidecar; "unknown recording" when the id is invalid or neither
/// file exists, "the recording could not be deleted: " and the cause when a file stays.
Result<void> delete_recording(const std::filesystem::path& folder, std::string_view id);

/// Every readable sidecar in the folder whose recording file exists, newest first. Sidecars that do
/// not read are skipped silently; a folder that cannot be listed gives an empty list.
std::vector<RecordingInfo> list_recording_infos(const std::filesystem::path& folder);

// The JSON forms, also for use inside other records.

constexpr auto json_type(json::Tag<RecordingInfo>) {
  using json::field;
  using R = RecordingInfo;
  return json::record<R>("RecordingInfo", field("id", &R::id), field("peer_name", &R::peer_name),
                         field("peer_id", &R::peer_id), field("started", &R::started),
                         field("duration_ms", &R::duration_ms), field("bytes", &R::bytes), field("width", &R::width),
                         field("height", &R::height), field("complete", &R::complete))
      .wide_integers_as_floats();  // a sidecar's number too large for 64 bits is a float
}

}  // namespace tw::engine
