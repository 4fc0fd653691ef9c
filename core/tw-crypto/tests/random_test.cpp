#include "tw/crypto/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>

namespace tw::crypto {
namespace {

// A source that hands out the given 64-bit draws, little-endian, and counts calls.
struct ScriptedSource {
  std::deque<std::uint64_t> draws;
  int calls = 0;
  Result<void> operator()(std::span<std::uint8_t> out) {
    ++calls;
    if (draws.empty()) return fail("exhausted");
    std::uint64_t x = draws.front();
    draws.pop_front();
    for (auto& b : out) b = static_cast<std::uint8_t>(x), x >>= 8;
    return {};
  }
};

// Smallest x whose product 55x has the given low half, for low halves reachable this way.
std::uint64_t draw_with_low_half(std::uint64_t low) {
  // 55 is odd, so x = low * 55^-1 mod 2^64.
  std::uint64_t inv = 55;
  for (int i = 0; i < 6; ++i) inv *= 2 - 55 * inv;
  return low * inv;
}

TEST(RandomCode, AcceptsTheLastValueOfTheLowHalfAndRejectsTheNext) {
  ScriptedSource src{{draw_with_low_half(0xDBFF'FFFF'FFFF'FFFFull), draw_with_low_half(0xDC00'0000'0000'0000ull), 0}};
  auto first = random_code_with(1, std::ref(src));
  ASSERT_TRUE(first);
  EXPECT_EQ(src.calls, 1);
  auto second = random_code_with(1, std::ref(src));
  ASSERT_TRUE(second);
  EXPECT_EQ(src.calls, 3) << "the draw with low half 55*2^58 must be discarded";
  EXPECT_EQ(*second, "a");
}

TEST(RandomCode, MapsHighHalfToAlphabetIndex) {
  // x = k * 2^64 / 55 rounded up gives index k.
  ScriptedSource src;
  for (unsigned k = 0; k < 55; ++k) {
    const unsigned __int128 x = ((static_cast<unsigned __int128>(k) << 64) + 54) / 55;
    src.draws.push_back(static_cast<std::uint64_t>(x));
  }
  auto code = random_code_with(55, std::ref(src));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, kCodeAlphabet);
}

TEST(RandomCode, LengthZeroDrawsNothing) {
  ScriptedSource src;
  EXPECT_EQ(random_code_with(0, std::ref(src)), "");
  EXPECT_EQ(src.calls, 0);
}

TEST(RandomCode, FailingSourceIsReported) {
  ScriptedSource src{{1}};
  auto code = random_code_with(4, std::ref(src));
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().text(), "no random code could be made: exhausted");
}

TEST(RandomCode, EveryCharacterEquallyLikelyInEveryPosition) {
  constexpr int kCodes = 55 * 400;
  std::array<std::array<int, 55>, 8> counts{};
  for (int i = 0; i < kCodes; ++i) {
    auto code = random_code(8);
    ASSERT_TRUE(code);
    for (std::size_t p = 0; p < 8; ++p) {
      const auto idx = kCodeAlphabet.find((*code)[p]);
      ASSERT_NE(idx, std::string_view::npos) << "character outside the alphabet";
      ++counts[p][idx];
    }
  }
  // Each cell expects 400; a chi-square over 54 degrees of freedom stays below 120 with
  // probability above 1 - 1e-7.
  for (const auto& pos : counts) {
    double chi = 0;
    for (int c : pos) chi += (c - 400.0) * (c - 400.0) / 400.0;
    EXPECT_LT(chi, 120.0);
  }
}

}  // namespace
}  // namespace tw::crypto
