#include "recording/recorder_state.hpp"

#include "tw/codec/nal.hpp"

namespace tw::engine {

using recording::Sample;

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
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&&) noexcept = default;
Recorder::~Recorder() = default;

const RecordingInfo& Recorder::info() const { return s_->info; }

Result<AccessUnitOutcome> Recorder::record_access_unit(const RecordingFrame& frame) {
  State& s = *s_;
  if (s.closed) return fail("recording closed");
  if (!s.init_written) {
    if (!frame.keyframe) return AccessUnitOutcome::skipped;
    std::optional<codec::Nal> sps, pps;
    for (const codec::Nal& nal : codec::split_annexb(frame.data)) {
      if (nal.nal_type == codec::kNalSps && !sps) sps = nal;
      if (nal.nal_type == codec::kNalPps && !pps) pps = nal;
    }
    if (!sps || !pps || sps->bytes.size() < 4) return AccessUnitOutcome::skipped;
    const auto init = recording::init_segment(frame.width, frame.height, sps->bytes, pps->bytes);
    if (auto r = s.writer.write(init); !r) return std::unexpected(r.error());
    s.init_written = true;
    s.init_width = frame.width;
    s.init_height = frame.height;
  } else if (frame.width != s.init_width || frame.height != s.init_height) {
    return AccessUnitOutcome::size_changed;
  }

  auto data = recording::sample_data(frame.data);
  if (data.empty()) return AccessUnitOutcome::skipped;

  if (s.held) {
    const std::uint64_t gap = frame.pts_us > s.held->time_us ? frame.pts_us - s.held->time_us : 0;
    std::uint32_t duration = recording::ticks_of(gap);
    if (duration == 0) duration = s.last_duration;
    s.last_duration = duration;
    // The arriving access unit decides the cut, so each fragment starts with the sample held
    // just before a key frame.
    if (frame.keyframe && !s.samples.empty()) {
      if (auto r = s.write_fragment(); !r) return std::unexpected(r.error());
    }
    Sample held = std::move(*s.held);
    s.held.reset();
    held.duration = duration;
    s.samples.push_back(std::move(held));
    if (s.samples.size() == recording::kFragmentSamples) {
      if (auto r = s.write_fragment(); !r) return std::unexpected(r.error());
    }
  }
  s.held = Sample{std::move(data), frame.pts_us, 0, frame.keyframe};
  ++s.frames;
  if (s.info.width == 0) {
    s.info.width = frame.width;
    s.info.height = frame.height;
  }
  return AccessUnitOutcome::written;
}

Result<std::optional<RecordingInfo>> Recorder::finish() {
  State& s = *s_;
  if (s.closed) return fail("recording closed");
  s.closed = true;
  if (s.held) {
    Sample held = std::move(*s.held);
    s.held.reset();
    held.duration = s.last_duration;
    s.samples.push_back(std::move(held));
  }
  if (auto r = s.write_fragment(); !r) return std::unexpected(r.error());
  const std::uint64_t duration_ms = s.decode_time * 1000 / recording::kTrackTimescale;
  auto size = s.writer.close();
  if (!size) return std::unexpected(size.error());
  if (s.frames == 0) {
    (void)delete_recording(s.folder, s.info.id);
    return std::optional<RecordingInfo>();
  }
  s.info.duration_ms = duration_ms;
  s.info.bytes = *size;
  s.info.complete = true;
  if (auto r = write_recording_sidecar(s.folder, s.info); !r) return std::unexpected(r.error());
  return std::optional<RecordingInfo>(s.info);
}

}  // namespace tw::engine
