#pragma once
/// The binary formats of a session besides the control stream: the 30-byte `VideoHeader` in front
/// of each encoded frame, the audio datagram (0xA2) and the mouse datagram (0xA1). Big-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tw/session/protocol/errors.hpp"

namespace tw::session {

inline constexpr std::size_t kVideoHeaderSize = 30;
inline constexpr std::uint32_t kMaxVideoPayload = 16'777'216;
inline constexpr std::uint8_t kMouseDatagramKind = 0xA1;
inline constexpr std::uint8_t kAudioDatagramKind = 0xA2;
inline constexpr std::size_t kMouseDatagramSize = 7;
inline constexpr std::size_t kAudioDatagramHead = 7;

struct VideoHeader {
  std::uint64_t seq = 0;
  std::uint64_t pts_us = 0;
  std::uint32_t length = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t monitor = 0;
  bool keyframe = false;
  friend bool operator==(const VideoHeader&, const VideoHeader&) = default;
};

std::array<std::uint8_t, kVideoHeaderSize> encode_video_header(const VideoHeader& h);
/// Reads the first 30 bytes: "bad video header" (malformed) when short or without the magic,
/// too large when `length` exceeds `kMaxVideoPayload`.
std::expected<VideoHeader, ProtocolError> parse_video_header(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_audio_datagram(std::uint16_t seq, std::uint32_t ms,
                                                std::span<const std::uint8_t> payload);

struct AudioDatagram {
  std::uint16_t seq = 0;
  std::span<const std::uint8_t> payload;
};
/// The viewer keeps a datagram of at least 8 bytes starting with 0xA2; anything else is none.
std::optional<AudioDatagram> parse_audio_datagram(std::span<const std::uint8_t> datagram);

struct MouseDatagram {
  std::uint16_t seq = 0;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const MouseDatagram&, const MouseDatagram&) = default;
};
std::array<std::uint8_t, kMouseDatagramSize> encode_mouse_datagram(const MouseDatagram& m);
/// The host keeps a datagram of exactly 7 bytes starting with 0xA1; anything else is none.
std::optional<MouseDatagram> parse_mouse_datagram(std::span<const std::uint8_t> datagram);

/// The host's order check of mouse datagrams: the first is new, later ones only when newer in
/// wrap-around order ((seq - last) as signed 16-bit > 0). `accept` records a position that was
/// also let through by the rate limit.
class MouseOrder {
public:
  bool is_newer(std::uint16_t seq) const noexcept {
    return !last_ || static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - *last_)) > 0;
  }
  void accept(std::uint16_t seq) noexcept { last_ = seq; }

private:
  std::optional<std::uint16_t> last_;
};

}  // namespace tw::session
