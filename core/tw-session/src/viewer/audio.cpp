/*
 * Puts audio packets back in order and decides what each playout tick gets. Pushing widens the
 * wrapping 16-bit number to 32 bits and files the packet in a sorted map; popping takes the number
 * in `next`. Both move `next` forward, and a packet behind it is dropped.
 */
#include "viewer/audio.hpp"

namespace tw::session {

void reorder_push(AudioJitter& state, std::uint16_t number, std::vector<std::uint8_t> payload) {
  std::uint32_t extended = number;
  if (!state.highest) {
    state.highest = extended;
  } else {
    const std::uint32_t c = *state.highest;
    // Of the three candidates the closest to the highest wins: after 65534, number 1 becomes 65537
    // (distance 3), not 1 (distance 65533).
    const std::uint32_t d = (c & 0xFFFF0000u) | number;
    const std::uint32_t below = d - 0x10000u;
    const std::uint32_t above = d + 0x10000u;
    auto distance = [c](std::uint32_t x) { return x > c ? x - c : c - x; };
    if (distance(above) < distance(d) && distance(above) < distance(below)) {
      extended = above;
    } else if (distance(d) < distance(below)) {
      extended = d;
    } else {
      extended = below;
    }
    if (extended > c) state.highest = extended;
  }
  if (state.next && extended < *state.next) return;  // too late
  state.buffer[extended] = std::move(payload);
  while (state.buffer.size() > state.max_fill) {
    const auto oldest = state.buffer.begin()->first;
    state.buffer.erase(state.buffer.begin());
    state.next = oldest + 1;
  }
}

AudioPop reorder_pop(AudioJitter& state) {
  if (!state.playing) {
    if (state.buffer.size() < state.start_fill) return AudioNotReady{};
    state.playing = true;
    state.next = state.buffer.begin()->first;
  }
  if (!state.next) return AudioNotReady{};
  if (auto it = state.buffer.find(*state.next); it != state.buffer.end()) {
    auto packet = std::move(it->second);
    state.buffer.erase(it);
    ++*state.next;
    return packet;
  }
  // With `next` at 6 and only 7 and 8 held, playout waits; when 9 arrives, 6 is given up as a gap.
  if (state.buffer.size() >= state.start_fill) {
    ++*state.next;
    return AudioGap{};
  }
  if (state.buffer.empty()) state.playing = false;
  return AudioNotReady{};
}

}  // namespace tw::session
