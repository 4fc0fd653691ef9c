/*
 * Writes small pixel buffers to PNG files and reads them back through libpng, so the checks see
 * the decoded file and not the encoder's own view of it. rgba_of does the reading, and the first
 * test compares its pixels with hand-swapped bytes. The other tests pin the error texts of refused
 * writes and the text made from a path's bytes.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>

#include "recording/recording_commands.hpp"
#include "tw/common/testing/temp_dir.hpp"

namespace tw::engine {
namespace {

namespace fs = std::filesystem;

/// The file's pixels as 8-bit RGBA, or the reader's complaint.
std::vector<std::uint8_t> rgba_of(const fs::path& path, std::uint32_t& width, std::uint32_t& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << image.message;
    return {};
  }
  // Checked before the next assignment, which asks libpng to convert to RGBA while decoding; after
  // it, a file with another channel layout would pass unnoticed.
  EXPECT_EQ(image.format, PNG_FORMAT_RGBA) << "written as 8-bit RGBA";
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> out(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) << image.message;
  width = image.width;
  height = image.height;
  return out;
}

TEST(ScreenshotPng, BgraBecomesOpaqueRgbaRowsTopDown) {
  common::testing::TempDir dir{"tw-screenshot-png"};
  const fs::path path = dir / "Screenshot 1700000000.png";
  std::ofstream(path) << "an older file of the same name";
  // 3 x 2 pixels, blue green red alpha; the alpha bytes are not opaque.
  const std::vector<std::uint8_t> bgra{
      0x01, 0x02, 0x03, 0x00, 0x11, 0x12, 0x13, 0x80, 0x21, 0x22, 0x23, 0xFF,
      0x31, 0x32, 0x33, 0x10, 0x41, 0x42, 0x43, 0x20, 0x51, 0x52, 0x53, 0x30,
  };
  ASSERT_TRUE(write_screenshot_png(path, 3, 2, bgra));
  std::uint32_t w = 0, h = 0;
  const auto rgba = rgba_of(path, w, h);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(rgba, (std::vector<std::uint8_t>{
                      0x03, 0x02, 0x01, 0xFF, 0x13, 0x12, 0x11, 0xFF, 0x23, 0x22, 0x21, 0xFF,
                      0x33, 0x32, 0x31, 0xFF, 0x43, 0x42, 0x41, 0xFF, 0x53, 0x52, 0x51, 0xFF,
                  }));
}

TEST(ScreenshotPng, FailuresCarryTheirTexts) {
  common::testing::TempDir dir{"tw-screenshot-png"};
  const std::vector<std::uint8_t> one(4, 0);
  auto text = [](const Result<void>& r) { return r ? std::string("(success)") : r.error().text(); };
  EXPECT_EQ(text(write_screenshot_png(dir / "missing" / "a.png", 1, 1, one)), "No such file or directory");
  // 2 x 1 pixels need 2 * 1 * 4 = 8 bytes and `one` has 4. The refusal must leave no file behind,
  // which the next check confirms.
  EXPECT_EQ(text(write_screenshot_png(dir / "a.png", 2, 1, one)), "the picture's size does not match its bytes");
  EXPECT_FALSE(fs::exists(dir / "a.png"));
}

TEST(ScreenshotPng, PathsAreAnsweredAsUnicodeText) {
  EXPECT_EQ(path_text("/home/ana/Pictures/Tarnwick/Screenshot 1.png"), "/home/ana/Pictures/Tarnwick/Screenshot 1.png");
  EXPECT_EQ(path_text("/home/jos\xC3\xA9/x.png"), "/home/jos\xC3\xA9/x.png");
  // 0xE9 would open a three-byte UTF-8 sequence, but '/' cannot continue it, so that one byte
  // becomes U+FFFD (EF BF BD) and the slash survives.
  EXPECT_EQ(path_text("/home/jos\xE9/x.png"), "/home/jos\xEF\xBF\xBD/x.png");  // a Latin-1 byte
}

}  // namespace
}  // namespace tw::engine
