#include <algorithm>
#include <cstdlib>
#include <span>

#include "tw/session/protocol/video.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto h = tw::session::parse_video_header(bytes)) {
    const auto again = tw::session::encode_video_header(*h);
    const auto back = tw::session::parse_video_header(again);
    if (!back || !(*back == *h)) std::abort();
    // Only byte 21 may differ: any non-zero keyframe byte is written back as 1.
    for (std::size_t i = 0; i < again.size(); ++i)
      if (i != 21 && again[i] != data[i]) std::abort();
  }
  if (auto m = tw::session::parse_mouse_datagram(bytes)) {
    const auto again = tw::session::encode_mouse_datagram(*m);
    if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) std::abort();
  }
  if (auto a = tw::session::parse_audio_datagram(bytes)) {
    if (a->payload.empty() || tw::session::encode_audio_datagram(a->seq, 0, a->payload).size() != size) std::abort();
  }
  return 0;
}
