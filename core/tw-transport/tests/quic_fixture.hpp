#pragma once
// The QUIC pair fixture, and deterministic stream contents a receiver can check byte for byte.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "tw/transport/testing/quic_pair.hpp"

namespace tw::transport::testing {

/// Deterministic bytes for stream `seed` at `offset`, so a receiver can check what it got.
inline std::uint64_t pattern_word(std::uint64_t seed, std::uint64_t word) {
  std::uint64_t x = word * 0x9E3779B97F4A7C15ull + seed * 0xD1B54A32D192ED03ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return x;
}

inline std::uint8_t pattern(std::uint64_t seed, std::uint64_t offset) {
  return static_cast<std::uint8_t>(pattern_word(seed, offset / 8) >> (8 * (offset % 8)));
}

inline void fill_pattern(std::span<std::uint8_t> out, std::uint64_t seed, std::uint64_t offset) {
  std::size_t i = 0;
  for (; i < out.size() && (offset + i) % 8 != 0; ++i) out[i] = pattern(seed, offset + i);
  for (; i + 8 <= out.size(); i += 8) {
    const std::uint64_t w = pattern_word(seed, (offset + i) / 8);
    std::memcpy(out.data() + i, &w, 8);  // little-endian, as `pattern` reads it
  }
  for (; i < out.size(); ++i) out[i] = pattern(seed, offset + i);
}

/// Whether `data` is the pattern at `offset`.
inline bool matches_pattern(std::span<const std::uint8_t> data, std::uint64_t seed, std::uint64_t offset) {
  std::uint8_t expected[4096];
  for (std::size_t done = 0; done < data.size();) {
    const std::size_t n = std::min(sizeof expected, data.size() - done);
    fill_pattern(std::span(expected, n), seed, offset + done);
    if (std::memcmp(expected, data.data() + done, n) != 0) return false;
    done += n;
  }
  return true;
}

}  // namespace tw::transport::testing
