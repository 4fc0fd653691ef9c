// The viewer's audio jitter buffer.

#include <gtest/gtest.h>

#include "viewer/audio.hpp"

namespace tw::session {
namespace {

std::vector<std::uint8_t> packet(std::uint8_t b) { return {b}; }

// What each pop gives: the packet's byte, "gap" or "wait".
std::string pop_text(AudioJitter& j) {
  auto p = reorder_pop(j);
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&p)) return std::to_string((*bytes)[0]);
  return std::holds_alternative<AudioGap>(p) ? "gap" : "wait";
}

TEST(AudioJitter, ExtendsNumbersAcrossTheWrap) {
  AudioJitter j;
  for (std::uint16_t n : {65534, 65535, 0, 1}) reorder_push(j, n, packet(0));
  std::vector<std::uint32_t> keys;
  for (const auto& [k, v] : j.buffer) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{65534, 65535, 65536, 65537}));

  // Below the first number nothing counts as older: 65535 after 0 is placed ahead.
  AudioJitter k;
  reorder_push(k, 0, packet(0));
  reorder_push(k, 65535, packet(0));
  EXPECT_EQ(k.buffer.begin()->first, 0u);
  EXPECT_EQ(k.buffer.rbegin()->first, 65535u);
}

TEST(AudioJitter, StartsAtThreeConcealsGapsAndRefills) {
  AudioJitter j;
  reorder_push(j, 1, packet(1));
  reorder_push(j, 2, packet(2));
  EXPECT_EQ(pop_text(j), "wait");
  reorder_push(j, 3, packet(3));
  EXPECT_EQ(pop_text(j), "1");
  // 4 is missing: with fewer than three buffered the buffer waits, with three it plays a gap.
  reorder_push(j, 5, packet(5));
  reorder_push(j, 6, packet(6));
  EXPECT_EQ(pop_text(j), "2");
  EXPECT_EQ(pop_text(j), "3");
  EXPECT_EQ(pop_text(j), "wait");
  reorder_push(j, 7, packet(7));
  EXPECT_EQ(pop_text(j), "gap");
  EXPECT_EQ(pop_text(j), "5");
  EXPECT_EQ(pop_text(j), "6");
  EXPECT_EQ(pop_text(j), "7");
  EXPECT_EQ(pop_text(j), "wait");  // empty: playing stops
  EXPECT_FALSE(j.playing);
  reorder_push(j, 3, packet(3));  // too late
  EXPECT_TRUE(j.buffer.empty());
  for (std::uint8_t n : {9, 10}) reorder_push(j, n, packet(n));
  EXPECT_EQ(pop_text(j), "wait");
  reorder_push(j, 11, packet(11));
  EXPECT_EQ(pop_text(j), "9") << "playing restarts at the smallest buffered number";
}

TEST(AudioJitter, ThirteenthPacketPushesTheOldestOut) {
  AudioJitter j;
  for (std::uint8_t n = 1; n <= 13; ++n) reorder_push(j, n, packet(n));
  EXPECT_EQ(j.buffer.size(), 12u);
  EXPECT_EQ(j.buffer.begin()->first, 2u);
  EXPECT_EQ(j.next, 2u);
  reorder_push(j, 1, packet(1));
  EXPECT_EQ(j.buffer.begin()->first, 2u) << "older than next: dropped";
}

}  // namespace
}  // namespace tw::session
