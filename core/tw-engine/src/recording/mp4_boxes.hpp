#pragma once
// The fragmented MP4 stream inside a recording: one init segment (ftyp, moov) for one H.264
// track, then fragments (moof, mdat) of up to 60 samples, cut before each key frame.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tw::engine::recording {

/// Sample durations and decode times count ticks of this clock; 3000 is one frame at 30 fps.
inline constexpr std::uint32_t kTrackTimescale = 90000;
inline constexpr std::uint32_t kDefaultDuration = 3000;
inline constexpr std::size_t kFragmentSamples = 60;

struct Sample {
  std::vector<std::uint8_t> data;  ///< NAL units, each behind a 4-byte big-endian length
  std::uint64_t time_us = 0;
  std::uint32_t duration = 0;
  bool key = false;
};

/// ftyp and moov for one video track of this size with these parameter sets (NAL units with
/// their header byte, without start codes).
std::vector<std::uint8_t> init_segment(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> sps,
                                       std::span<const std::uint8_t> pps);

/// moof for these samples followed by the mdat box header; the sample data follows it.
std::vector<std::uint8_t> fragment_head(std::uint32_t sequence, std::uint64_t decode_time,
                                        std::span<const Sample> samples);

/// The access unit's NAL units in sample form, leaving out parameter sets and delimiters.
std::vector<std::uint8_t> sample_data(std::span<const std::uint8_t> access_unit);

/// Microseconds to 90 kHz ticks, truncated; the low 32 bits.
std::uint32_t ticks_of(std::uint64_t microseconds);

}  // namespace tw::engine::recording
