/*
 * Checks the conversions between BGRA and the NV12 and I420 layouts by value, by buffer handling
 * and across instruction sets. The known-value tests pin absolute results, while the kernel tests
 * compare each level from available_simd_levels() with SimdLevel::scalar, so they prove agreement
 * and not correctness. Pictures come from solid_bgra or from random_bytes with fixed seeds. The
 * rectangle tests patch a kept NV12 picture, which must already have its full size, whereas the
 * whole-picture conversions size their output themselves. The death tests pin the messages of the
 * size checks.
 */
#include "tw/codec/color.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace tw::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fields stand in memory order, so {255, 0, 0} is blue and not red.
struct Bgr {
  int b, g, r;
};

// Builds rows without padding, so callers pass width * 4 as the stride.
Bytes solid_bgra(std::size_t width, std::size_t height, Bgr c, std::uint8_t alpha = 255) {
  Bytes px(width * height * 4);
  for (std::size_t i = 0; i < width * height; ++i) {
    px[i * 4] = static_cast<std::uint8_t>(c.b);
    px[i * 4 + 1] = static_cast<std::uint8_t>(c.g);
    px[i * 4 + 2] = static_cast<std::uint8_t>(c.r);
    px[i * 4 + 3] = alpha;
  }
  return px;
}

Bytes random_bytes(std::size_t n, std::mt19937& rng) {
  Bytes out(n);
  // The distribution draws int because the standard does not allow an 8-bit type there. Its exact
  // output may differ between standard libraries, so tests may rely on the bytes being repeatable
  // in one build but not on particular values.
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
  return out;
}

TEST(BgraToNv12, KnownColours) {
  struct Case {
    const char* name;
    Bgr bgra;
    int y, u, v;
  };
  // Neutral colours give 128 for both chroma values, and luma runs from 16 for black to 235 for
  // white. Swapped B and R would show at once: red expects 82, 90, 240 and blue 41, 240, 110.
  const Case cases[] = {
      {"white", {255, 255, 255}, 235, 128, 128}, {"black", {0, 0, 0}, 16, 128, 128},
      {"grey", {128, 128, 128}, 126, 128, 128},  {"red", {0, 0, 255}, 82, 90, 240},
      {"green", {0, 255, 0}, 144, 54, 34},       {"blue", {255, 0, 0}, 41, 240, 110},
  };
  for (SimdLevel level : available_simd_levels()) {
    for (const Case& c : cases) {
      // Wide enough that every kernel runs on it, plus a scalar tail.
      const std::size_t w = 70, h = 4;
      const Bytes px = solid_bgra(w, h, c.bgra);
      Bytes out;
      bgra_to_nv12(px, w * 4, w, h, out, level);
      // One luma byte per pixel plus one U, V pair per 2 × 2 block: 70 × 4 gives 280 + 140 = 420
      // bytes, with the pairs starting at index 280.
      ASSERT_EQ(out.size(), w * h * 3 / 2);
      for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << c.name << " at " << i;
      for (std::size_t i = w * h; i < out.size(); i += 2) {
        ASSERT_EQ(out[i], c.u) << c.name;
        ASSERT_EQ(out[i + 1], c.v) << c.name;
      }
    }
  }
}

TEST(BgraToNv12, ChromaOfTheBlockMean) {
  // One red pixel among three black ones: mean R 63 (255 / 4 truncated).
  Bytes px = solid_bgra(2, 2, {0, 0, 0});
  // Byte 2 is the R of the top left pixel. Luma stays per pixel, hence 82 for that one and 16 for
  // the other three, while the block shares a single pair, 119 and 156.
  px[2] = 255;
  for (SimdLevel level : available_simd_levels()) {
    Bytes out;
    bgra_to_nv12(px, 8, 2, 2, out, level);
    EXPECT_EQ(out, (Bytes{82, 16, 16, 16, 119, 156}));
  }
}

TEST(BgraToNv12, IgnoresAlphaAndRowPadding) {
  // Each 200-byte row is followed by 12 bytes of padding, giving a stride of 212.
  const std::size_t w = 50, h = 6, stride = w * 4 + 12;
  std::mt19937 rng(7);
  Bytes a = random_bytes(stride * h, rng);
  Bytes b = a;
  for (std::size_t r = 0; r < h; ++r) {
    // XOR with a non-zero constant changes the byte whatever its value, so b differs from a in
    // every alpha and every padding byte and nowhere else. Equal outputs then show that neither
    // kind of byte has any influence.
    for (std::size_t c = 0; c < w; ++c) b[r * stride + c * 4 + 3] ^= 0x5A;
    for (std::size_t p = w * 4; p < stride; ++p) b[r * stride + p] ^= 0xFF;
  }
  for (SimdLevel level : available_simd_levels()) {
    Bytes out_a, out_b;
    bgra_to_nv12(a, stride, w, h, out_a, level);
    bgra_to_nv12(b, stride, w, h, out_b, level);
    EXPECT_EQ(out_a, out_b);
  }
}

TEST(BgraToNv12, ReusesAndFullyOverwritesTheBuffer) {
  // The buffer starts far larger than the 12 bytes needed and holds a value that black never
  // produces, so both a missing shrink and an unwritten byte would fail the comparison.
  Bytes out(10'000, 0xEE);
  const Bytes px = solid_bgra(4, 2, {0, 0, 0});
  bgra_to_nv12(px, 16, 4, 2, out);
  EXPECT_EQ(out, (Bytes{16, 16, 16, 16, 16, 16, 16, 16, 128, 128, 128, 128}));
  // An empty picture is valid input and must empty the buffer, not leave the previous result in
  // it.
  bgra_to_nv12({}, 0, 0, 0, out);
  EXPECT_TRUE(out.empty());
}

TEST(YuvToBgra, KnownValues) {
  struct Case {
    int y, u, v;
    std::array<int, 4> bgra;
  };
  // The first two rows are the ends of the nominal range. The last two lie outside it and force
  // clamping at 0 and 255, with G left in between at 125 and 135. Alpha is 255 in all of them.
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},
      {235, 128, 128, {255, 255, 255, 255}},
      {255, 255, 255, {255, 125, 255, 255}},
      {0, 0, 0, {0, 135, 0, 255}},
  };
  const std::size_t w = 40, h = 4;  // every kernel width plus a tail
  for (SimdLevel level : available_simd_levels()) {
    for (const Case& c : cases) {
      // The whole buffer is filled with luma first, then the loop overwrites the part from w * h
      // on with alternating U and V.
      Bytes nv12(w * h * 3 / 2, static_cast<std::uint8_t>(c.y));
      for (std::size_t i = w * h; i < nv12.size(); i += 2) {
        nv12[i] = static_cast<std::uint8_t>(c.u);
        nv12[i + 1] = static_cast<std::uint8_t>(c.v);
      }
      const Bytes y(w * h, static_cast<std::uint8_t>(c.y));
      const Bytes u(w * h / 4, static_cast<std::uint8_t>(c.u));
      const Bytes v(w * h / 4, static_cast<std::uint8_t>(c.v));
      Bytes from_nv12, from_i420;
      nv12_to_bgra(nv12, w, w, h, from_nv12, level);
      // The same colour as three separate planes, each chroma plane with half the width as its
      // stride. Both layouts must give identical pixels.
      i420_to_bgra({y, u, v, w, w / 2, w / 2}, w, h, from_i420, level);
      ASSERT_EQ(from_nv12.size(), w * h * 4);
      EXPECT_EQ(from_nv12, from_i420);
      for (std::size_t i = 0; i < from_nv12.size(); ++i)
        ASSERT_EQ(from_nv12[i], c.bgra[i % 4]) << "Y " << c.y << " U " << c.u << " V " << c.v << " byte " << i;
    }
  }
}

TEST(YuvToBgra, RoundTripOfPrimaries) {
  // Each pair is the input and what returns from the trip through 8-bit YUV. Rounding costs one
  // step in G for red and green, so the expected values are deliberately not the inputs.
  const std::pair<Bgr, Bgr> cases[] = {
      {{255, 0, 0}, {255, 0, 0}},  // blue
      {{0, 0, 255}, {0, 1, 255}},  // red
      {{0, 255, 0}, {0, 254, 0}},  // green
  };
  for (auto [in, expected] : cases) {
    const Bytes px = solid_bgra(2, 2, in);
    Bytes nv12, back;
    bgra_to_nv12(px, 8, 2, 2, nv12);
    nv12_to_bgra(nv12, 2, 2, 2, back);
    EXPECT_EQ(back, solid_bgra(2, 2, expected));
  }
}

TEST(YuvToBgra, ReadsOnlyTheFirstWidthBytesOfEachRow) {
  const std::size_t w = 6, h = 2, stride = 16;
  // Three rows of 16 bytes: two of luma and, since chroma has half the height, one of U, V pairs.
  // Six bytes per row are then set to black, 16 for luma and 128 for chroma, and the other ten
  // stay 0xFF.
  Bytes nv12(stride * 3, 0xFF);  // padding would turn pixels white-ish magenta
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) nv12[r * stride + c] = 16;
  for (std::size_t c = 0; c < w; ++c) nv12[stride * h + c] = 128;
  Bytes out;
  nv12_to_bgra(nv12, stride, w, h, out);
  EXPECT_EQ(out, solid_bgra(w, h, {0, 0, 0}));
  // A width of zero with a non-zero height is accepted and clears the earlier result.
  nv12_to_bgra(nv12, stride, 0, h, out);
  EXPECT_TRUE(out.empty());
}

// A kept picture brought up to date rectangle by rectangle, on every instruction set, equals the
// whole conversion of its new source: random pictures, each changed under random rectangles
// (odd edges, kernel-sized runs, rectangles reaching past the picture), only those converted.
TEST(BgraToNv12Rect, KeptPictureEqualsWholeConversion) {
  std::mt19937 rng(99);
  const std::pair<std::size_t, std::size_t> sizes[] = {{2, 2}, {66, 10}, {130, 34}, {1922, 8}};
  for (SimdLevel level : available_simd_levels()) {
    for (auto [w, h] : sizes) {
      // Eight bytes of padding per row make a mix-up of stride and width visible.
      const std::size_t stride = w * 4 + 8;
      Bytes source = random_bytes(stride * h, rng);
      Bytes kept;
      bgra_to_nv12(source, stride, w, h, kept, level);
      for (int round = 0; round < 20; ++round) {
        std::vector<PixelRect> damage(1 + rng() % 4);
        for (PixelRect& r : damage) {
          // x can reach w + 1 and y can reach h + 1, so some rectangles lie wholly outside the
          // picture. Every fifth round allows sizes up to the whole picture and a little beyond;
          // the others stay within 70 × 9.
          r.x = rng() % (w + 2);
          r.y = rng() % (h + 2);
          r.w = 1 + rng() % (round % 5 == 0 ? w + 4 : 70);
          r.h = 1 + rng() % (round % 5 == 0 ? h + 4 : 9);
          // The loops clip to the picture, so only real pixels inside the rectangle change. A
          // pixel changed outside all rectangles would make the kept picture legitimately differ
          // from the whole conversion.
          for (std::size_t y = r.y; y < std::min(h, r.y + r.h); ++y)
            for (std::size_t x = r.x; x < std::min(w, r.x + r.w); ++x)
              for (int c = 0; c < 4; ++c) source[y * stride + x * 4 + c] = static_cast<std::uint8_t>(rng());
        }
        // Conversion starts only after all rectangles have altered the source. Rectangles may
        // overlap or share a 2 × 2 block, and converting one before a later change would leave
        // that block dependent on the order.
        for (const PixelRect& r : damage) bgra_to_nv12_rect(source, stride, w, h, r, kept, level);
        Bytes whole;
        bgra_to_nv12(source, stride, w, h, whole, SimdLevel::scalar);
        ASSERT_EQ(kept, whole) << w << "x" << h << " round " << round << " level " << static_cast<int>(level);
      }
    }
  }
}

TEST(BgraToNv12Rect, LeavesEverythingOutsideItsBlocks) {
  const std::size_t w = 8, h = 4;
  const Bytes white = solid_bgra(w, h, {255, 255, 255});
  // Zero occurs in neither the luma (235) nor the chroma (128) of white, so each written byte
  // stands out in the comparison.
  Bytes kept(w * h * 3 / 2, 0);
  // Columns 3..4 of row 1: the blocks at columns 2..5 of rows 0..1.
  bgra_to_nv12_rect(white, w * 4, w, h, {3, 1, 2, 1}, kept);
  // Four luma rows, then two chroma rows. Row 1 and columns 3..4 widen to whole blocks, so luma
  // rows 0 and 1 change in columns 2..5, as do two U, V pairs in the first chroma row.
  const Bytes expected{0, 0, 235, 235, 235, 235, 0, 0,  //
                       0, 0, 235, 235, 235, 235, 0, 0,  //
                       0, 0, 0,   0,   0,   0,   0, 0,  //
                       0, 0, 0,   0,   0,   0,   0, 0,  //
                       0, 0, 128, 128, 128, 128, 0, 0,  //
                       0, 0, 0,   0,   0,   0,   0, 0};
  EXPECT_EQ(kept, expected);
  Bytes untouched(w * h * 3 / 2, 7);
  // A rectangle that starts just past the right edge and one of zero width are both accepted and
  // write nothing.
  bgra_to_nv12_rect(white, w * 4, w, h, {w, 0, 5, 5}, untouched);
  bgra_to_nv12_rect(white, w * 4, w, h, {0, 0, 0, 3}, untouched);
  EXPECT_EQ(untouched, Bytes(w * h * 3 / 2, 7));
}

// Every instruction set gives the scalar bytes, on sizes that leave tails of every length.
TEST(ColorKernels, VectorisedEqualsScalar) {
  std::mt19937 rng(2024);
  const std::pair<std::size_t, std::size_t> sizes[] = {{2, 2},  {14, 2}, {16, 4},  {30, 6},  {34, 10},
                                                       {62, 8}, {66, 2}, {98, 14}, {130, 6}, {1922, 4}};
  // Odd sizes go only through the YUV to BGRA direction, because bgra_to_nv12 insists on even
  // dimensions.
  const std::pair<std::size_t, std::size_t> odd_sizes[] = {{1, 1},  {15, 3}, {17, 5},  {31, 7},
                                                           {33, 9}, {63, 1}, {97, 13}, {1921, 3}};
  for (auto [w, h] : sizes) {
    // Padding varies with the width: none for 30, 4 bytes for 16 and 8 bytes for 14.
    const std::size_t stride = w * 4 + 4 * (w % 3);
    const Bytes px = random_bytes(stride * h, rng);
    Bytes reference;
    bgra_to_nv12(px, stride, w, h, reference, SimdLevel::scalar);
    for (SimdLevel level : available_simd_levels()) {
      Bytes out;
      bgra_to_nv12(px, stride, w, h, out, level);
      ASSERT_EQ(out, reference) << "BGRA->NV12 " << w << "x" << h << " level " << static_cast<int>(level);
    }
  }
  auto yuv_case = [&](std::size_t w, std::size_t h) {
    // Chroma dimensions round up so that an odd last column or row still has its sample: 15 × 3
    // needs 8 × 2 chroma samples.
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    // The added w & 1 makes room for the last U, V pair of an odd width, since NV12 chroma rows
    // share this stride. For 15 it gives 16 bytes, exactly 8 pairs; for 17 it gives 17 + 1 + 4 =
    // 22, more than the 18 needed.
    const std::size_t stride = w + (w & 1) + 2 * (w % 5);
    const Bytes nv12 = random_bytes(stride * (h + ch), rng);
    const std::size_t cs = cw + w % 3;
    const Bytes y = random_bytes(stride * h, rng), u = random_bytes(cs * ch, rng), v = random_bytes(cs * ch, rng);
    const I420View i420{y, u, v, stride, cs, cs};
    Bytes ref_nv12, ref_i420;
    nv12_to_bgra(nv12, stride, w, h, ref_nv12, SimdLevel::scalar);
    i420_to_bgra(i420, w, h, ref_i420, SimdLevel::scalar);
    for (SimdLevel level : available_simd_levels()) {
      Bytes out;
      nv12_to_bgra(nv12, stride, w, h, out, level);
      ASSERT_EQ(out, ref_nv12) << "NV12->BGRA " << w << "x" << h << " level " << static_cast<int>(level);
      i420_to_bgra(i420, w, h, out, level);
      ASSERT_EQ(out, ref_i420) << "I420->BGRA " << w << "x" << h << " level " << static_cast<int>(level);
    }
  };
  for (auto [w, h] : sizes) yuv_case(w, h);
  for (auto [w, h] : odd_sizes) yuv_case(w, h);
}

// The extremes of every channel: vector lanes must not wrap where the scalar code clamps.
TEST(ColorKernels, ExtremesMatchScalar) {
  const std::size_t w = 256, h = 2;
  Bytes nv12(w * 3);
  // Luma rises in one row and falls in the other. As 37 is odd, the chroma row holds each byte
  // value once, with U taking the even values and V the odd ones.
  for (std::size_t i = 0; i < w; ++i) {
    nv12[i] = static_cast<std::uint8_t>(i);
    nv12[w + i] = static_cast<std::uint8_t>(255 - i);
    nv12[2 * w + i] = static_cast<std::uint8_t>((i * 37) % 256);
  }
  Bytes reference;
  nv12_to_bgra(nv12, w, w, h, reference, SimdLevel::scalar);
  Bytes bgra(w * h * 4);
  // Runs of three equal bytes against four-byte pixels shift the pattern through the channels. In
  // B, G, R order the pixels repeat as (0, 0, 0), (255, 255, 0), (0, 255, 255).
  for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = (i / 3) % 2 ? 255 : 0;
  Bytes ref_nv12;
  bgra_to_nv12(bgra, w * 4, w, h, ref_nv12, SimdLevel::scalar);
  for (SimdLevel level : available_simd_levels()) {
    Bytes out;
    nv12_to_bgra(nv12, w, w, h, out, level);
    EXPECT_EQ(out, reference);
    bgra_to_nv12(bgra, w * 4, w, h, out, level);
    EXPECT_EQ(out, ref_nv12);
  }
}

// Every colour through every instruction set: each luma, each chroma mean and each Y, U, V
// triple, one slice of the cube per call, so that no rearranged sum can overflow unnoticed.
TEST(ColorKernels, EveryColourMatchesScalar) {
  // BGRA: 2 × 2 blocks of one colour (B, G) for every pair, R fixed per slice, so both the luma
  // of every pixel and the chroma of every block mean are covered.
  const std::size_t bw = 512, bh = 512;  // 256 × 256 blocks
  Bytes bgra(bw * bh * 4);
  // NV12 and I420: chroma pair (i, j) holds U i and the slice's V; its four luma values are
  // 4 j .. 4 j + 3, so every (Y, U) occurs once per slice.
  const std::size_t yw = 512, yh = 128;
  Bytes nv12(yw * yh * 3 / 2), u(yw / 2 * yh / 2), v(yw / 2 * yh / 2);
  for (std::size_t r = 0; r < yh; ++r) {
    for (std::size_t c = 0; c < yw; ++c)
      nv12[r * yw + c] = static_cast<std::uint8_t>(4 * (r / 2) + 2 * (r % 2) + c % 2);
  }
  for (std::size_t j = 0; j < yh / 2; ++j) {
    for (std::size_t i = 0; i < yw / 2; ++i) u[j * yw / 2 + i] = static_cast<std::uint8_t>(i);
  }
  // The I420 case reads its luma straight from the NV12 buffer. This holds because the slices
  // rewrite only the chroma part and nv12 is not resized afterwards.
  const std::span<const std::uint8_t> luma(nv12.data(), yw * yh);
  Bytes ref_nv12, ref_bgra, ref_i420, out;
  for (std::size_t r = 0; r < bh; ++r) {
    for (std::size_t c = 0; c < bw; ++c) {
      std::uint8_t* px = &bgra[(r * bw + c) * 4];
      // The block number splits into B, its low byte, and G, its high byte, so the 65,536 blocks
      // cover every pair once. All four pixels of a block are equal, which makes the block mean
      // the colour itself.
      const std::size_t block = (r / 2) * (bw / 2) + c / 2;
      px[0] = static_cast<std::uint8_t>(block);
      px[1] = static_cast<std::uint8_t>(block >> 8);
      // Alpha varies along the row and must not affect the result.
      px[3] = static_cast<std::uint8_t>(c);
    }
  }
  for (int slice = 0; slice < 256; ++slice) {
    // Only R, and below it V, changes between slices; everything else was prepared once before the
    // loop.
    for (std::size_t i = 2; i < bgra.size(); i += 4) bgra[i] = static_cast<std::uint8_t>(slice);
    for (std::size_t i = yw * yh; i < nv12.size(); i += 2) {
      // The cast wraps after 256 pairs, which is one chroma row, so U equals the pair's column
      // just as in the separate u plane.
      nv12[i] = static_cast<std::uint8_t>((i - yw * yh) / 2);
      nv12[i + 1] = static_cast<std::uint8_t>(slice);
    }
    std::fill(v.begin(), v.end(), static_cast<std::uint8_t>(slice));
    const I420View i420{luma, u, v, yw, yw / 2, yw / 2};

    bgra_to_nv12(bgra, bw * 4, bw, bh, ref_nv12, SimdLevel::scalar);
    nv12_to_bgra(nv12, yw, yw, yh, ref_bgra, SimdLevel::scalar);
    i420_to_bgra(i420, yw, yh, ref_i420, SimdLevel::scalar);
    for (SimdLevel level : available_simd_levels()) {
      bgra_to_nv12(bgra, bw * 4, bw, bh, out, level);
      ASSERT_EQ(out, ref_nv12) << "BGRA->NV12 R " << slice << " level " << static_cast<int>(level);
      nv12_to_bgra(nv12, yw, yw, yh, out, level);
      ASSERT_EQ(out, ref_bgra) << "NV12->BGRA V " << slice << " level " << static_cast<int>(level);
      i420_to_bgra(i420, yw, yh, out, level);
      ASSERT_EQ(out, ref_i420) << "I420->BGRA V " << slice << " level " << static_cast<int>(level);
    }
  }
}

TEST(ColorDeathTest, BrokenPreconditionsStop) {
  Bytes out;
  // The 24 bytes are enough for 3 × 2 pixels, so the odd width is the only broken condition here.
  const Bytes px(3 * 2 * 4);
  EXPECT_DEATH(bgra_to_nv12(px, 12, 3, 2, out), "NV12 needs even dimensions");
  EXPECT_DEATH(bgra_to_nv12(Bytes(15), 8, 2, 2, out), "BGRA input shorter than its rows");
  // A 2 × 2 picture needs 4 + 2 = 6 bytes. The rectangle call patches an existing picture, so it
  // stops on a short buffer where the whole conversion would resize it.
  Bytes short_nv12(5);
  EXPECT_DEATH(bgra_to_nv12_rect(Bytes(16), 8, 2, 2, {0, 0, 2, 2}, short_nv12), "NV12 output shorter than its planes");
  EXPECT_DEATH(nv12_to_bgra(Bytes(5), 2, 2, 2, out), "NV12 input shorter than its planes");
}

}  // namespace
}  // namespace tw::codec
