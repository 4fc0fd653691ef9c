/*
 * Packs and unpacks the binary forms of video headers, audio datagrams and mouse datagrams, with
 * integers in big-endian order at fixed offsets. Each encoder has a parser that repeats the same
 * offsets, so a layout change must touch both. The parsers check size and leading bytes before
 * they read anything else.
 */
#include "tw/session/protocol/video.hpp"

#include <algorithm>

namespace tw::session {

namespace {
constexpr std::uint8_t kMagic[4] = {'T', 'W', 'V', '1'};

// Writes sizeof(T) bytes, so the type of the member passed in sets its width on the wire. A 16-bit
// 0x0102 is shifted by 8 and then by 0, giving 01 02.
template <class T>
void put_be(std::uint8_t* p, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T get_be(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>(v << 8 | p[i]);
  return v;
}
}  // namespace

// The fields fill bytes 0 to 29 without gaps, the payload length being the last four.
std::array<std::uint8_t, kVideoHeaderSize> encode_video_header(const VideoHeader& h) {
  std::array<std::uint8_t, kVideoHeaderSize> b{};
  std::copy(std::begin(kMagic), std::end(kMagic), b.begin());
  put_be(b.data() + 4, h.seq);
  put_be(b.data() + 12, h.pts_us);
  b[20] = h.monitor;
  b[21] = h.keyframe ? 1 : 0;
  put_be(b.data() + 22, h.width);
  put_be(b.data() + 24, h.height);
  put_be(b.data() + 26, h.length);
  return b;
}

std::expected<VideoHeader, ProtocolError> parse_video_header(std::span<const std::uint8_t> bytes) {
  // The size test must stay first, as std::equal reads four bytes unchecked. Longer input is
  // accepted and the rest ignored.
  if (bytes.size() < kVideoHeaderSize || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    return std::unexpected(ProtocolError::malformed("bad video header"));
  const std::uint8_t* p = bytes.data();
  VideoHeader h;
  h.length = get_be<std::uint32_t>(p + 26);
  if (h.length > kMaxVideoPayload) return std::unexpected(ProtocolError::too_large(h.length));
  h.seq = get_be<std::uint64_t>(p + 4);
  h.pts_us = get_be<std::uint64_t>(p + 12);
  h.monitor = p[20];
  // Any nonzero byte counts as true, though the encoder writes just 0 or 1.
  h.keyframe = p[21] != 0;
  h.width = get_be<std::uint16_t>(p + 22);
  h.height = get_be<std::uint16_t>(p + 24);
  return h;
}

std::vector<std::uint8_t> encode_audio_datagram(std::uint16_t seq, std::uint32_t ms,
                                                std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> d(kAudioDatagramHead + payload.size());
  d[0] = kAudioDatagramKind;
  put_be(d.data() + 1, seq);
  put_be(d.data() + 3, ms);
  std::copy(payload.begin(), payload.end(), d.begin() + kAudioDatagramHead);
  return d;
}

std::optional<AudioDatagram> parse_audio_datagram(std::span<const std::uint8_t> datagram) {
  // At least one payload byte is required, so a datagram encoded from an empty payload does not
  // parse.
  if (datagram.size() < kAudioDatagramHead + 1 || datagram[0] != kAudioDatagramKind) return std::nullopt;
  // The payload is a view into the input, not a copy. The four bytes at offset 3 are not returned.
  return AudioDatagram{get_be<std::uint16_t>(datagram.data() + 1), datagram.subspan(kAudioDatagramHead)};
}

std::array<std::uint8_t, kMouseDatagramSize> encode_mouse_datagram(const MouseDatagram& m) {
  std::array<std::uint8_t, kMouseDatagramSize> d{};
  d[0] = kMouseDatagramKind;
  put_be(d.data() + 1, m.seq);
  put_be(d.data() + 3, m.x);
  put_be(d.data() + 5, m.y);
  return d;
}

std::optional<MouseDatagram> parse_mouse_datagram(std::span<const std::uint8_t> datagram) {
  // The size must match exactly, unlike the audio form with its open-ended payload.
  if (datagram.size() != kMouseDatagramSize || datagram[0] != kMouseDatagramKind) return std::nullopt;
  return MouseDatagram{get_be<std::uint16_t>(datagram.data() + 1), get_be<std::uint16_t>(datagram.data() + 3),
                       get_be<std::uint16_t>(datagram.data() + 5)};
}

}  // namespace tw::session
