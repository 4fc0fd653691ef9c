/*
 * Checks the bit reader and writer for Exp-Golomb codes, the rewriting of a sequence parameter set
 * (SPS), and the normalising of whole access units. Rewriting keeps the decoding fields and
 * replaces any VUI with one that carries only bitstream restrictions. Some cases are fixed bytes;
 * others are assembled with BitWriter by write_fields, a VUI writer and finish, in that order,
 * once for the input and once for the expected result. Those built cases therefore depend on the
 * reader, writer and escaping tested separately.
 */
#include "tw/codec/sps.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "tw/codec/nal.hpp"

namespace tw::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ExpGolomb, KnownCodes) {
  // 1 | 010 | 011 | 00100 | 00111 -> ue 0, 1, 2, 3, 6
  const Bytes bits{0b10100110, 0b01000011, 0b10000000};
  BitReader r(bits);
  for (std::uint32_t expected : {0u, 1u, 2u, 3u, 6u}) EXPECT_EQ(r.read_ue(), expected);
  // se code numbers 0..4 -> 0, 1, -1, 2, -2
  BitReader s(bits);
  for (std::int32_t expected : {0, 1, -1, 2}) EXPECT_EQ(s.read_se(), expected);
}

TEST(ExpGolomb, RefusesTruncatedAndOverlongCodes) {
  EXPECT_FALSE(BitReader(Bytes{0x00}).read_ue());              // only zeros
  EXPECT_FALSE(BitReader(Bytes{0b00000001}).read_ue());        // prefix complete, suffix missing
  EXPECT_FALSE(BitReader(Bytes{0, 0, 0, 0, 0xFF}).read_ue());  // 32 leading zeros
  // 31 leading zeros is the longest code: 2^32 - 2 at most.
  Bytes longest{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(BitReader(longest).read_ue(), 0xFFFFFFFEu);
}

TEST(ExpGolomb, WriterRoundTrip) {
  const std::uint32_t unsigned_values[] = {0, 1, 2, 15, 16, 255, 65535, 0x7FFFFFFF, 0xFFFFFFFE};
  // The most negative 32-bit value is left out: its code number would be 2^32, beyond the longest
  // code, whereas -max maps to 0xFFFFFFFE.
  const std::int32_t signed_values[] = {0,
                                        1,
                                        -1,
                                        2,
                                        -2,
                                        1000,
                                        -1000,
                                        std::numeric_limits<std::int32_t>::max(),
                                        -std::numeric_limits<std::int32_t>::max()};
  BitWriter w;
  for (auto v : unsigned_values) w.write_ue(v);
  for (auto v : signed_values) w.write_se(v);
  BitReader r(w.bytes());
  for (auto v : unsigned_values) EXPECT_EQ(r.read_ue(), v);
  for (auto v : signed_values) EXPECT_EQ(r.read_se(), v);
  // Only the padding of the last byte may remain, which shows that reader and writer agree on
  // every code length.
  EXPECT_LT(r.bits_left(), 8u);
}

TEST(RewriteSps, AddsARestrictionOnlyVui) {
  struct Case {
    const char* name;
    Bytes sps, expected;
  };
  // The first input stores 79 and 44, meaning 80 × 45 macroblocks or 1280 × 720. Its last byte
  // 0xE4 holds a cleared VUI flag and then the stop bit; in 0xE8 that flag is set and the new VUI
  // follows. The second case has zero reference frames, yet its VUI still asks for a buffer of
  // one.
  const Case cases[] = {
      {"baseline 1280x720, one reference frame",
       {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE4},
       {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x07, 0x84, 0x42, 0x35}},
      {"no reference frames still buffers one",
       {0x67, 0x42, 0xC0, 0x1F, 0xDC, 0x05, 0x00, 0x5B, 0x90},
       {0x67, 0x42, 0xC0, 0x1F, 0xDC, 0x05, 0x00, 0x5B, 0xA0, 0x1E, 0x11, 0x08, 0xD4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rewrite_sps(c.sps, 1), c.expected) << c.name;
    // A rewritten SPS rewrites to itself.
    EXPECT_EQ(rewrite_sps(c.expected, 1), c.expected) << c.name;
  }
}

// The fields a test SPS is built from; `vui` writes whatever VUI the case needs.
struct SpsFields {
  std::uint32_t profile_idc = 66;
  bool scaling_matrix = false;
  std::uint32_t poc_type = 2;
  std::uint32_t ref_frames = 1;
  std::uint32_t width_mbs = 120, height_mbs = 68;
  bool frame_mbs_only = true;
  bool cropping = false;
  std::uint32_t crop[4] = {0, 0, 0, 0};
};

// The RBSP bits up to and including the cropping fields.
void write_fields(BitWriter& w, const SpsFields& f) {
  w.write_bits(f.profile_idc, 8);
  w.write_bits(0xC0, 8);  // constraint flags
  w.write_bits(40, 8);    // level 4.0
  w.write_ue(0);          // seq_parameter_set_id
  // Profile 100 carries extra chroma, bit depth and scaling fields that profile 66 does not have.
  if (f.profile_idc == 100) {
    w.write_ue(1);  // chroma_format_idc 4:2:0
    w.write_ue(0);
    w.write_ue(0);
    w.write_bit(false);
    w.write_bit(f.scaling_matrix);
    if (f.scaling_matrix)
      for (int i = 0; i < 8; ++i) w.write_bit(false);  // no list present: fall-back rules
  }
  w.write_ue(0);  // log2_max_frame_num_minus4
  w.write_ue(f.poc_type);
  if (f.poc_type == 0) w.write_ue(2);
  if (f.poc_type == 1) {
    w.write_bit(false);
    w.write_se(-3);
    w.write_se(5);
    // The count of the cycle: two signed offsets must follow.
    w.write_ue(2);
    w.write_se(7);
    w.write_se(-9);
  }
  w.write_ue(f.ref_frames);
  w.write_bit(false);
  w.write_ue(f.width_mbs - 1);
  w.write_ue(f.height_mbs - 1);
  w.write_bit(f.frame_mbs_only);
  // This extra flag exists only when field coding is allowed.
  if (!f.frame_mbs_only) w.write_bit(true);
  w.write_bit(true);  // direct_8x8_inference_flag
  w.write_bit(f.cropping);
  if (f.cropping)
    for (auto c : f.crop) w.write_ue(c);
}

// Writes the VUI expected after rewriting. The first bit marks it as present, the eight cleared
// bits skip every optional part before the restrictions, and a reorder count of zero precedes the
// buffer size.
void write_restriction_vui(BitWriter& w, std::uint32_t dec_buffering) {
  w.write_bit(true);
  for (int i = 0; i < 8; ++i) w.write_bit(false);
  w.write_bit(true);
  w.write_bit(true);
  w.write_ue(0);
  w.write_ue(0);
  w.write_ue(16);
  w.write_ue(16);
  w.write_ue(0);
  w.write_ue(dec_buffering);
}

// A VUI as encoders commonly write it: aspect ratio, colour description, timing, reordering.
void write_full_vui(BitWriter& w) {
  w.write_bit(true);
  w.write_bit(true);  // aspect_ratio_info_present_flag
  w.write_bits(1, 8);
  w.write_bit(false);  // overscan
  w.write_bit(true);   // video_signal_type_present_flag
  w.write_bits(5, 3);
  w.write_bit(false);
  w.write_bit(true);
  w.write_bits(1, 8);
  w.write_bits(1, 8);
  w.write_bits(1, 8);
  w.write_bit(false);  // chroma_loc_info_present_flag
  w.write_bit(true);   // timing_info_present_flag
  // One unit per tick at a time scale of 120 means 60 frames per second. The 31 zero bits of this
  // value always span whole zero bytes, so finish has to insert an escape and the rewriter has to
  // remove it before reading.
  w.write_bits(1, 32);
  w.write_bits(120, 32);
  w.write_bit(true);
  w.write_bit(false);  // nal hrd
  w.write_bit(false);  // vcl hrd
  w.write_bit(false);  // pic_struct_present_flag
  w.write_bit(true);   // bitstream_restriction_flag
  w.write_bit(true);
  w.write_ue(0);
  w.write_ue(0);
  w.write_ue(16);
  w.write_ue(16);
  // These values, 2 and 4, differ from those in the expected VUI, so a rewriter that kept them
  // would fail.
  w.write_ue(2);  // max_num_reorder_frames
  w.write_ue(4);  // max_dec_frame_buffering
}

// Adds the stop bit, pads to a whole byte, and escapes the payload before joining it to the header
// byte 0x67. It appends to the writer it is given, so it is called once per writer.
Bytes finish(BitWriter& w) {
  w.write_bit(true);
  while (w.bit_count() % 8) w.write_bit(false);
  Bytes unit{0x67};
  const Bytes escaped = add_emulation_prevention(w.bytes());
  unit.insert(unit.end(), escaped.begin(), escaped.end());
  return unit;
}

TEST(RewriteSps, KeepsEveryDecodingFieldAndDropsTheOldVui) {
  struct Case {
    const char* name;
    SpsFields fields;
    bool full_vui;
    std::uint32_t dec_buffering;
  };
  SpsFields cropped;
  cropped.cropping = true;
  // Each unit of cropping stands for two rows in 4:2:0 frames, so 4 removes 8 rows.
  cropped.crop[3] = 4;  // 1088 coded rows shown as 1080
  SpsFields poc0;
  poc0.poc_type = 0;
  poc0.ref_frames = 3;
  SpsFields poc1;
  poc1.poc_type = 1;
  SpsFields high;
  high.profile_idc = 100;
  high.frame_mbs_only = false;
  // The last column is the buffer size expected in the new VUI. It follows the number of reference
  // frames, 3 for the second case and 1 for the others, and not the 4 in the old VUI.
  const Case cases[] = {
      {"cropping kept, timing and colour dropped", cropped, true, 1},
      {"picture order type 0, three reference frames", poc0, false, 3},
      {"picture order type 1 with its cycle", poc1, true, 1},
      {"high profile, field coding allowed", high, true, 1},
  };
  for (const Case& c : cases) {
    BitWriter in;
    write_fields(in, c.fields);
    if (c.full_vui) write_full_vui(in);
    BitWriter expected;
    write_fields(expected, c.fields);
    write_restriction_vui(expected, c.dec_buffering);
    EXPECT_EQ(rewrite_sps(finish(in), 1), finish(expected)) << c.name;
  }
}

TEST(RewriteSps, LeavesWhatItCannotRewrite) {
  SpsFields scaled;
  scaled.profile_idc = 100;
  // The profile alone is no obstacle, since the high profile case above is rewritten. The scaling
  // matrix flag is what makes the rewriter decline, even with no list present.
  scaled.scaling_matrix = true;
  BitWriter w;
  write_fields(w, scaled);
  const Bytes with_lists = finish(w);
  EXPECT_FALSE(rewrite_sps(with_lists, 1));

  // The low five bits of 0x68 give type 8, a picture parameter set and not an SPS.
  const Bytes pps{0x68, 0xCE, 0x38, 0x80, 0x11};
  EXPECT_FALSE(rewrite_sps(pps, 1));
  EXPECT_FALSE(rewrite_sps(Bytes{0x67, 0x42, 0xC0, 0x1F}, 1));              // shorter than 5 bytes
  EXPECT_FALSE(rewrite_sps(Bytes{0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01}, 1));  // cut inside the fields
  EXPECT_FALSE(rewrite_sps(Bytes{0x67, 0x00, 0x00, 0x03, 0x00}, 1));        // RBSP shorter than 4 bytes

  // An SPS that cannot be rewritten is passed on byte for byte; only its start code grows from
  // three bytes to four.
  Bytes au{0, 0, 1};
  au.insert(au.end(), with_lists.begin(), with_lists.end());
  Bytes expected{0, 0, 0, 1};
  expected.insert(expected.end(), with_lists.begin(), with_lists.end());
  EXPECT_EQ(normalize_access_unit(au), expected);
}

TEST(NormalizeAccessUnit, FourByteStartCodesAndRewrittenSps) {
  // The SPS is the 1280 × 720 one from the rewriting test, so its new bytes are known. The two
  // zeros at the end of the input do not reach the output.
  const Bytes au{0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE4, 0x00, 0x00,
                 0x01, 0x68, 0xCE, 0x38, 0x80, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x00};
  const Bytes expected{0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8, 0x07, 0x84, 0x42,
                       0x35, 0x00, 0x00, 0x00, 0x01, 0x68, 0xCE, 0x38, 0x80, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
  EXPECT_TRUE(needs_normalizing(au));
  EXPECT_EQ(normalize_access_unit(au), expected);
}

TEST(NormalizeAccessUnit, OnlyUnitsWithBothParameterSets) {
  // Slices alone need no work, and neither does an SPS without a picture parameter set beside it.
  const Bytes slices_only{0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x00, 0x01, 0x41, 0x9A};
  const Bytes sps_without_pps{0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01,
                              0x40, 0x16, 0xE4, 0x00, 0x00, 0x01, 0x65, 0x88};
  EXPECT_FALSE(needs_normalizing(slices_only));
  EXPECT_FALSE(needs_normalizing(sps_without_pps));
}

}  // namespace
}  // namespace tw::codec
