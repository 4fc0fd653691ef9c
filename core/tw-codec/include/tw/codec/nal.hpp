#pragma once
/// H.264 Annex-B byte streams: NAL units and emulation prevention.

#include <cstdint>
#include <span>
#include <vector>

namespace tw::codec {

/// NAL unit types the codec looks at.
inline constexpr std::uint8_t kNalIdrSlice = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;

/// One NAL unit of an access unit: header byte first, without its start code and without
/// trailing zero bytes. `bytes` points into the buffer that was split.
struct Nal {
  std::uint8_t nal_type = 0;
  std::span<const std::uint8_t> bytes;
};

/// The NAL units of an Annex-B stream in order. Bytes before the first start code are ignored;
/// a 4-byte start code is found as its last three bytes; units empty after trimming are dropped.
std::vector<Nal> split_annexb(std::span<const std::uint8_t> stream);

/// True when any unit of the stream has the given type.
bool has_nal(std::span<const std::uint8_t> stream, std::uint8_t nal_type);

/// Payload to RBSP: drops each 0x03 that follows two zero bytes.
std::vector<std::uint8_t> remove_emulation_prevention(std::span<const std::uint8_t> payload);

/// RBSP to payload: inserts 0x03 before any byte 0x00..0x03 that follows two zero bytes.
std::vector<std::uint8_t> add_emulation_prevention(std::span<const std::uint8_t> rbsp);

}  // namespace tw::codec
