#pragma once
// The viewer's audio jitter buffer: packets back in 32-bit order, a few held before playout starts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace tw::session {

/// The audio jitter buffer.
struct AudioJitter {
  std::optional<std::uint32_t> next;
  std::optional<std::uint32_t> highest;
  std::map<std::uint32_t, std::vector<std::uint8_t>> buffer;
  std::size_t start_fill = 3;
  std::size_t max_fill = 12;
  bool playing = false;
};

/// Extends the 16-bit number towards the highest seen and keeps the packet.
void reorder_push(AudioJitter& state, std::uint16_t number, std::vector<std::uint8_t> payload);

struct AudioGap {};
struct AudioNotReady {};
using AudioPop = std::variant<std::vector<std::uint8_t>, AudioGap, AudioNotReady>;
/// The packet to play now, a gap to conceal, or nothing yet.
AudioPop reorder_pop(AudioJitter& state);

}  // namespace tw::session
