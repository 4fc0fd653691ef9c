/*
 * Checks that format_duration picks the largest of ns, µs, ms and s that leaves a whole part of at
 * least one, writes zero as 0ns and drops trailing zeros of the fraction.
 */
#include "tw/common/duration.hpp"

#include <gtest/gtest.h>

namespace tw::common {
namespace {

using std::chrono::nanoseconds;

TEST(Duration, StandardForm) {
  // Seconds are the top unit, so 61'000'000'001 ns stays 61.000000001s.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {412'500'000, "412.5ms"},
      {1'000'000, "1ms"},
      {1'000'000'000, "1s"},
      {29'500'000'000, "29.5s"},
      {29'999'876'600, "29.9998766s"},
      {61'000'000'001, "61.000000001s"},
  };
  for (auto [ns, text] : cases) EXPECT_EQ(format_duration(nanoseconds(ns)), text) << ns;
}

}  // namespace
}  // namespace tw::common
