/*
 * Records H.264 access units as MP4 samples, one behind the input: a sample lasts until its
 * successor, so `record` holds the newest until the next arrives. The init segment is written
 * once, from a key frame that carries parameter sets, and fixes the picture size. Queued samples
 * leave through `write_fragment`; `finish` flushes the rest, closes the writer and then stores the
 * sidecar.
 */
#include "recording/recorder_state.hpp"

#include "tw/codec/nal.hpp"

namespace tw::engine {

using recording::Sample;

// Empties the queue before writing, so a failed write is not repeated with the same samples. The
// head takes `decode_time` as the start of its first sample; the loop then advances it, by 180000
// for 60 samples of 3000 ticks.
Result<void> Recorder::State::write_fragment() {
  if (samples.empty()) return {};
  const std::vector<Sample> list = std::exchange(samples, {});
  const auto head = recording::fragment_head(sequence, decode_time, list);
  ++sequence;
  if (auto r = writer.write(head); !r) return r;
  for (const Sample& s : list) {
    if (auto r = writer.write(s.data); !r) return r;
    decode_time += s.duration;
  }
  return {};
}

Recorder::Recorder(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here, where State is a complete type, because deleting through unique_ptr needs that.
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;
Recorder::~Recorder() = default;

const RecordingInfo& Recorder::info() const { return s_->info; }

Result<std::optional<RecordingInfo>> Recorder::finish() { return s_->finish(); }

Result<AccessUnitOutcome> Recorder::State::record(const AccessUnit& frame) {
  if (closed) return fail("recording closed");
  if (!init_written) {
    if (!frame.keyframe) return AccessUnitOutcome::skipped;
    std::optional<codec::Nal> sps, pps;
    for (const codec::Nal& nal : codec::split_annexb(frame.data)) {
      if (nal.nal_type == codec::kNalSps && !sps) sps = nal;
      if (nal.nal_type == codec::kNalPps && !pps) pps = nal;
    }
    // Nothing is written yet, so a later key frame can still start the recording.
    if (!sps || !pps || sps->bytes.size() < 4) return AccessUnitOutcome::skipped;
    const auto init = recording::init_segment(frame.width, frame.height, sps->bytes, pps->bytes);
    if (auto r = writer.write(init); !r) return std::unexpected(r.error());
    init_written = true;
    init_width = frame.width;
    init_height = frame.height;
  } else if (frame.width != init_width || frame.height != init_height) {
    return AccessUnitOutcome::size_changed;
  }

  auto data = recording::sample_data(frame.data);
  if (data.empty()) return AccessUnitOutcome::skipped;

  if (held) {
    const std::uint64_t gap = frame.pts_us > held->time_us ? frame.pts_us - held->time_us : 0;
    std::uint32_t duration = recording::ticks_of(gap);
    // A gap of 33333 microseconds gives 2999 ticks. Equal or backward timestamps give 0, and the
    // previous duration then stands in.
    if (duration == 0) duration = last_duration;
    last_duration = duration;
    // The arriving access unit decides the cut, so each fragment starts with the sample held
    // just before a key frame.
    if (frame.keyframe && !samples.empty()) {
      if (auto r = write_fragment(); !r) return std::unexpected(r.error());
    }
    Sample sample = std::move(*held);
    held.reset();
    sample.duration = duration;
    samples.push_back(std::move(sample));
    if (samples.size() == recording::kFragmentSamples) {
      if (auto r = write_fragment(); !r) return std::unexpected(r.error());
    }
  }
  held = Sample{std::move(data), frame.pts_us, 0, frame.keyframe};
  ++frames;
  if (info.width == 0) {
    info.width = frame.width;
    info.height = frame.height;
  }
  return AccessUnitOutcome::written;
}

Result<std::optional<RecordingInfo>> Recorder::State::finish() {
  if (closed) return fail("recording closed");
  closed = true;
  if (held) {
    Sample sample = std::move(*held);
    held.reset();
    sample.duration = last_duration;
    samples.push_back(std::move(sample));
  }
  // Must come before the duration is computed, since it advances `decode_time`, and before the
  // writer closes. 180000 ticks give 2000 ms.
  if (auto r = write_fragment(); !r) return std::unexpected(r.error());
  const std::uint64_t duration_ms = decode_time * 1000 / recording::kTrackTimescale;
  auto size = writer.close();
  if (!size) return std::unexpected(size.error());
  // Without an accepted frame the recording is removed and the result is an empty optional, not an
  // error.
  if (frames == 0) {
    (void)delete_recording(folder, info.id);
    return std::optional<RecordingInfo>();
  }
  info.duration_ms = duration_ms;
  info.bytes = *size;
  info.complete = true;
  if (auto r = write_recording_sidecar(folder, info); !r) return std::unexpected(r.error());
  return std::optional<RecordingInfo>(info);
}

}  // namespace tw::engine
