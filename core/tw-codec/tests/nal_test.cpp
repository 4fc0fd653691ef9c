/*
 * Checks how split_annexb cuts a byte stream into units at its start codes, and how emulation
 * prevention bytes are added and removed. The inputs are short hand-written streams that
 * concentrate on zeros, the bytes that both tasks depend on.
 */
#include "tw/codec/nal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace tw::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the unit's range into a vector so that it can be compared as a whole.
Bytes unit_bytes(const Nal& n) { return {n.bytes.begin(), n.bytes.end()}; }

TEST(SplitAnnexb, UnitsBetweenStartCodes) {
  // The 0xAA before the first start code belongs to no unit, and zeros before a start code or at
  // the end are dropped. The type is the low five bits of the first byte: 0x67 gives 7.
  const Bytes stream{0xAA, 0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE,
                     0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x00};
  const auto units = split_annexb(stream);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].nal_type, 7);
  EXPECT_EQ(unit_bytes(units[0]), (Bytes{0x67, 0x42}));
  EXPECT_EQ(units[1].nal_type, 8);
  EXPECT_EQ(unit_bytes(units[1]), (Bytes{0x68, 0xCE}));
  EXPECT_EQ(units[2].nal_type, 5);
  EXPECT_EQ(unit_bytes(units[2]), (Bytes{0x65, 0x88}));
  EXPECT_EQ(units[3].nal_type, 1);
  EXPECT_EQ(unit_bytes(units[3]), (Bytes{0x41, 0x9A}));
}

TEST(SplitAnnexb, NothingToFind) {
  const Bytes cases[] = {
      {},
      {0x00, 0x01},
      {0x67, 0x42, 0x00, 0x1F, 0x00, 0x00, 0x02},
      {0x00, 0x00, 0x01},              // a start code with nothing after it
      {0x00, 0x00, 0x01, 0x00, 0x00},  // a unit of zeros only
  };
  for (const Bytes& c : cases) EXPECT_TRUE(split_annexb(c).empty()) << c.size();
}

TEST(SplitAnnexb, StartCodeAtTheEnd) {
  // A start code in the last three bytes still ends the unit before it.
  const Bytes stream{0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x01};
  const auto units = split_annexb(stream);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(unit_bytes(units[0]), (Bytes{0x09}));
}

TEST(EmulationPrevention, BothDirections) {
  // A 0x03 goes in when two zeros precede a byte of 3 or less, and the zero count then restarts.
  // Four zeros and a 0x03 thus need two insertions.
  EXPECT_EQ(add_emulation_prevention(Bytes{0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03}),
            (Bytes{0x11, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x03}));
  EXPECT_EQ(remove_emulation_prevention(Bytes{0x11, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x03}),
            (Bytes{0x11, 0x00, 0x00, 0x01, 0x00, 0x00, 0x03}));
  // 0x04 is too large to need escaping, one zero before 0x03 is too few, and a closing zero pair
  // gains nothing.
  const Bytes untouched{0x00, 0x00, 0x04, 0x00, 0x03, 0x00, 0x00};
  EXPECT_EQ(add_emulation_prevention(untouched), untouched);
  EXPECT_EQ(remove_emulation_prevention(untouched), untouched);
}

}  // namespace
}  // namespace tw::codec
