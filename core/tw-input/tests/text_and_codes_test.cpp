#include <gtest/gtest.h>

#include "tw/input/clipboard.hpp"
#include "tw/input/privacy.hpp"
#include "tw/input/scan_codes.hpp"

namespace tw::input {
namespace {

TEST(ScanCodes, MapToInputKeyCodes) {
  const struct {
    ScanCode scan;
    std::optional<std::uint32_t> evdev;
  } cases[] = {
      {{0x1E, false}, 30},   // A
      {{0x2C, false}, 44},   // Z
      {{0x02, false}, 2},    // 1
      {{0x0B, false}, 11},   // 0
      {{0x3B, false}, 59},   // F1
      {{0x44, false}, 68},   // F10
      {{0x57, false}, 87},   // F11
      {{0x58, false}, 88},   // F12
      {{0x64, false}, 183},  // F13
      {{0x48, true}, 103},   // Up
      {{0x48, false}, 72},   // keypad 8: the same code without the prefix
      {{0x4B, true}, 105},   // Left
      {{0x4D, true}, 106},   // Right
      {{0x50, true}, 108},   // Down
      {{0x2A, false}, 42},   // left Shift
      {{0x36, false}, 54},   // right Shift
      {{0x1D, false}, 29},   // left Ctrl
      {{0x1D, true}, 97},    // right Ctrl
      {{0x38, false}, 56},   // left Alt
      {{0x38, true}, 100},   // right Alt
      {{0x5B, true}, 125},   // left logo key
      {{0x1C, true}, 96},    // keypad Enter
      {{0x37, true}, 99},    // Print Screen
      {{0x45, false}, 119},  // Pause
      {{0x45, true}, 69},    // Num Lock
      {{0x00, false}, std::nullopt},
      {{0x7F, false}, std::nullopt},
      {{0x2A, true}, std::nullopt},  // the prefix's fake Shift
      {{0x1E, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evdev_from_scan(c.scan), c.evdev) << std::hex << c.scan.scan << (c.scan.extended ? " extended" : "");
  }
}

TEST(ScanCodes, TheInverseLeadsBackToTheSameKey) {
  int mapped = 0;
  for (std::uint32_t evdev = 0; evdev < 256; ++evdev) {
    auto scan = scan_from_evdev(evdev);
    if (!scan) continue;
    ++mapped;
    EXPECT_EQ(evdev_from_scan(*scan), evdev) << evdev;
  }
  EXPECT_GT(mapped, 120);
}

TEST(ClipboardText, ReadsUpToNulWithinTheLimit) {
  EXPECT_EQ(clipboard_text_from_bytes(std::string("ab\0cd", 5)), "ab");
  EXPECT_EQ(clipboard_text_from_bytes("x\xFFy"), "x\xEF\xBF\xBDy");      // invalid byte -> U+FFFD
  EXPECT_EQ(clipboard_text_from_bytes("\xED\xA0\x80"), "\xEF\xBF\xBD");  // an encoded surrogate

  const std::string many(600'000, 'q');
  EXPECT_EQ(clipboard_text_from_bytes(many).size(), kClipboardMaxUnits);

  // A character beyond U+FFFF takes two units and is never cut in half.
  std::string near(kClipboardMaxUnits - 1, 'q');
  near += "\xF0\x9F\x98\x80";
  EXPECT_EQ(clipboard_text_from_bytes(near), std::string(kClipboardMaxUnits - 1, 'q'));
}

TEST(Privacy, ErrorTexts) {
  using K = PrivacyError::Kind;
  EXPECT_EQ((PrivacyError{K::platform_failure, "overlay thread did not start"}.text()),
            "platform error: overlay thread did not start");
  EXPECT_EQ((PrivacyError{K::unsupported}.text()), "not supported on this platform");
  EXPECT_EQ((PrivacyError{K::elevation_required, "x"}.text()), "elevation required: x");
}

// Counts starts and live guards of a privacy mode.
class CountingMode : public PrivacyMode {
public:
  struct G : PrivacyGuard {
    explicit G(CountingMode* m) : m(m) { ++m->live; }
    ~G() override { --m->live; }
    CountingMode* m;
  };
  Result<std::unique_ptr<PrivacyGuard>> start() override {
    ++starts;
    if (refuse) return fail("not supported on this platform");
    return std::make_unique<G>(this);
  }
  bool active() const override { return live > 0; }
  int starts = 0;
  int live = 0;
  bool refuse = false;
};

TEST(PrivacyControl, HoldsAtMostOneGuard) {
  auto mode = std::make_shared<CountingMode>();
  auto control = new_privacy_control(mode);
  ASSERT_TRUE(control->set_privacy(true));
  ASSERT_TRUE(control->set_privacy(true));
  EXPECT_EQ(mode->starts, 1);
  EXPECT_EQ(mode->live, 1);
  ASSERT_TRUE(control->set_privacy(false));
  ASSERT_TRUE(control->set_privacy(false));
  EXPECT_EQ(mode->live, 0);

  mode->refuse = true;
  auto r = control->set_privacy(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not supported on this platform");
  EXPECT_EQ(mode->live, 0);
}

}  // namespace
}  // namespace tw::input
