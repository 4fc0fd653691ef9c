#pragma once
// The state of one open recording: the MP4 stream being written into its container, and its
// sidecar record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "recording/container.hpp"
#include "recording/mp4_boxes.hpp"
#include "recording/recording_store.hpp"

namespace tw::engine {

/// One access unit as the recorder reads it (a view of a `RecordingFrame`).
struct AccessUnit {
  std::span<const std::uint8_t> data;  ///< Annex B
  std::uint64_t pts_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool keyframe = false;
};

/// Everything one open recording holds.
struct Recorder::State {
  using ChunkWriter = recording::ChunkWriter;
  using Sample = recording::Sample;

  State(ChunkWriter w, RecordingInfo i, std::filesystem::path f)
      : writer(std::move(w)), info(std::move(i)), folder(std::move(f)) {}

  /// `Recorder::record_access_unit` and `Recorder::finish`.
  Result<AccessUnitOutcome> record(const AccessUnit& unit);
  Result<std::optional<RecordingInfo>> finish();
  Result<void> write_fragment();

  bool closed = false;
  ChunkWriter writer;
  std::vector<Sample> samples;
  std::optional<Sample> held;
  std::uint64_t decode_time = 0;
  bool init_written = false;
  std::uint32_t init_width = 0;
  std::uint32_t init_height = 0;
  std::uint32_t sequence = 1;
  std::uint32_t last_duration = recording::kDefaultDuration;
  std::uint64_t frames = 0;
  RecordingInfo info;
  /// The recordings folder; the sidecar and container are named by `info.id` in it.
  std::filesystem::path folder;
};

}  // namespace tw::engine
