// What the recordings read from outside: access units from the other PC (split into NAL units,
// turned into samples and, for a key frame, an init segment), containers from the recordings
// folder, the Range headers and paths of the recordings scheme, and MP4 streams finished for
// players. The first byte picks which.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "recording/container.hpp"
#include "recording/mp4_boxes.hpp"
#include "recording/mp4_finish.hpp"
#include "tw/codec/nal.hpp"
#include "tw/engine/recording_scheme.hpp"

namespace {

using namespace tw::engine;

void access_unit(std::span<const std::uint8_t> bytes) {
  const auto sample = recording::sample_data(bytes);
  // Every sample is a run of length-prefixed NAL units that fills it exactly.
  for (std::size_t at = 0; at < sample.size();) {
    if (sample.size() - at < 4) std::abort();
    const std::size_t n = std::size_t{sample[at]} << 24 | std::size_t{sample[at + 1]} << 16 |
                          std::size_t{sample[at + 2]} << 8 | sample[at + 3];
    if (n == 0 || sample.size() - at - 4 < n) std::abort();
    at += 4 + n;
  }
  std::optional<tw::codec::Nal> sps, pps;
  for (const auto& nal : tw::codec::split_annexb(bytes)) {
    if (nal.nal_type == tw::codec::kNalSps && !sps) sps = nal;
    if (nal.nal_type == tw::codec::kNalPps && !pps) pps = nal;
  }
  if (sps && pps && sps->bytes.size() >= 4) (void)recording::init_segment(1920, 1080, sps->bytes, pps->bytes);
}

void container(std::span<const std::uint8_t> bytes) {
  static const recording::RecordingKey key(std::span<const std::uint8_t, 32>(std::array<std::uint8_t, 32>{}));
  std::size_t at = 0;
  const recording::ReadView read = [&](std::size_t n) -> tw::Result<std::span<const std::uint8_t>> {
    const auto view = bytes.subspan(at, std::min(n, bytes.size() - at));
    at += view.size();
    return view;
  };
  (void)recording::decrypt_recording(read, key, [](std::span<const std::uint8_t>) -> tw::Result<void> { return {}; });
}

void request(std::string_view text) {
  const std::uint64_t total = text.size() * 977;
  if (const auto range = parse_byte_range(text, total)) {
    if (range->start > range->end || range->end >= total) std::abort();
  }
  (void)recording_id_from_path(text);
}

/// Whatever the stream, the finished one is the bytes handed on up to the cut, patched only
/// there, with the index after them.
void finished_stream(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  recording::StreamFinisher finisher([&out](std::span<const std::uint8_t> b) -> tw::Result<void> {
    out.insert(out.end(), b.begin(), b.end());
    return {};
  });
  // In two pieces, as chunks arrive.
  const std::size_t half = bytes.size() / 2;
  if (!finisher.feed(bytes.first(half)) || !finisher.feed(bytes.subspan(half))) std::abort();
  const auto end = finisher.end();
  if (end.keep > out.size()) std::abort();
  for (const auto& p : end.patches) {
    if (p.offset + p.width > end.keep) std::abort();
  }
  for (const auto& e : finisher.entries()) {
    if (e.moof_offset + 8 > end.keep || std::memcmp(out.data() + e.moof_offset + 4, "moof", 4) != 0) std::abort();
  }
  recording::apply_stream_end(out, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: access_unit(rest); break;
    case 1: container(rest); break;
    case 2: request(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())); break;
    default: finished_stream(rest); break;
  }
  return 0;
}
