/*
 * Checks the screen capturer against X servers that the tests start themselves, through both
 * shared memory and XGetImage. The fixture's tests run on an Xorg server with three monitors, and
 * the later ones on Xvfb or with no server. Separate X clients paint known windows, and the
 * grabbed pixels are compared with the pattern's formula, a known colour or a direct reading of
 * the root window. A grab has three outcomes that the tests keep apart: an error, success without
 * a picture because nothing changed, and success with a frame.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tw/capture/capturer.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/codec/color.hpp"

namespace tw::capture {

// googletest finds this printer by argument-dependent lookup, so it stands outside the unnamed
// namespace below.
void PrintTo(CaptureTier t, std::ostream* os) {
  *os << (t == CaptureTier::shared_memory ? "shared memory" : "XGetImage");
}

namespace {

using namespace std::chrono_literals;
using testing::MonitorSpec;
using testing::PatternWindow;
using testing::XServer;

// The box around the monitors below: 1920 + 1280 = 3200 wide, 1080 + 600 = 1680 high.
constexpr std::uint32_t kScreenW = 3200, kScreenH = 1680;
// One monitor away from the origin and below the others, so offsets and row order both matter.
const std::vector<MonitorSpec> kMonitors = {
    {"A", 0, 0, 1920, 1080},
    {"B", 1920, 0, 1280, 1024},
    {"C", 640, 1080, 800, 600},
};

// Every pixel of the frame must be the pattern at its desktop position.
::testing::AssertionResult frame_matches_pattern(const CapturedFrame& f, const RawMonitor& m) {
  // The size check comes first so that the pixel loop stays inside the buffer. Rows must be packed
  // without padding, because `bgra_at` is given only a width to find a row.
  if (f.width != m.width || f.height != m.height || f.stride != f.width * 4u ||
      f.pixels().size() != std::size_t(f.stride) * f.height) {
    return ::testing::AssertionFailure() << "frame " << f.width << "x" << f.height << " for monitor " << m.name;
  }
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      // The pattern depends on desktop coordinates, so pixel (0,0) of monitor C must show the
      // pattern at (640,1080). A capture with a wrong origin therefore fails even if its size is
      // right.
      auto want = testing::pattern_pixel(m.left + static_cast<int>(x), m.top + static_cast<int>(y));
      auto got = testing::bgra_at(f.pixels(), f.width, static_cast<int>(x), static_cast<int>(y));
      if (got != want) {
        return ::testing::AssertionFailure() << "monitor " << m.name << " pixel (" << x << "," << y << ") is "
                                             << std::hex << got << ", want " << want;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// googletest builds a new fixture for each test, so each test and tier gets a server of its own
// and no window carries over.
class MultiMonitorCapture : public ::testing::TestWithParam<CaptureTier> {
protected:
  void SetUp() override {
    auto s = XServer::start_xorg(kScreenW, kScreenH, kMonitors);
    ASSERT_TRUE(s) << s.error().text();
    // `XServer` can be move-constructed but not move-assigned, hence the optional filled with
    // `emplace`.
    server_.emplace(std::move(*s));
  }
  // Needs the server from `SetUp`; when that fails fatally, googletest does not run the test body.
  CaptureOptions options() const { return {server_->display(), GetParam()}; }
  std::optional<XServer> server_;
};

TEST_P(MultiMonitorCapture, ListsRandrMonitorsAndOpensThePrimaryOne) {
  auto listed = list_monitors(options());
  ASSERT_TRUE(listed) << listed.error().text();
  // No output is marked primary, so the monitor at the origin is.
  const std::vector<RawMonitor> want = {
      {"A", 0, 0, 0, 1920, 1080, true},
      {"B", 1, 1920, 0, 1280, 1024, false},
      {"C", 2, 640, 1080, 800, 600, false},
  };
  EXPECT_EQ(*listed, want);

  auto cap = open_screen_capturer(options());
  ASSERT_TRUE(cap) << cap.error().text();
  EXPECT_EQ((*cap)->raw_monitors(), want);
  std::vector<MonitorInfo> infos;
  // The capturer offers the same monitors in two forms, and the second must be what `info()` makes
  // of each raw one, in the same order.
  for (const auto& m : want) infos.push_back(m.info());
  EXPECT_EQ((*cap)->monitors(), infos);
  EXPECT_EQ((*cap)->current_monitor(), 0u);
}

TEST_P(MultiMonitorCapture, CapturesThePatternExactlyOnEveryMonitor) {
  // One window covers the whole desktop, so each monitor shows a different part of the same
  // pattern.
  auto pattern = PatternWindow::show(server_->display(), 0, 0, kScreenW, kScreenH);
  ASSERT_TRUE(pattern) << pattern.error().text();
  auto cap = open_screen_capturer(options());
  ASSERT_TRUE(cap) << cap.error().text();
  for (const auto& m : (*cap)->raw_monitors()) {
    ASSERT_TRUE((*cap)->select_monitor(m.index)) << m.name;
    // Each selection must bring a new picture although the screen itself has not changed since the
    // previous grab.
    auto frame = (*cap)->grab(2s);
    ASSERT_TRUE(frame) << frame.error().text();
    ASSERT_TRUE(frame->has_value()) << "the first grab after selecting a monitor is a new picture";
    EXPECT_TRUE(frame_matches_pattern(**frame, m));
  }
}

TEST_P(MultiMonitorCapture, ReportsOnlyChangesOnTheCapturedMonitor) {
  auto cap = open_screen_capturer(options());
  ASSERT_TRUE(cap) << cap.error().text();
  ASSERT_TRUE((*cap)->select_monitor(1));  // B at +1920+0
  // Takes the picture that is due after a selection, so that later grabs can only report changes
  // made from here on.
  auto first = (*cap)->grab(1s);
  ASSERT_TRUE(first && first->has_value());
  // Running out of time is a success with an empty value, not an error.
  auto still = (*cap)->grab(100ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "an unchanged screen gives no picture";

  // Covers x and y from 100 to 299, well inside A and clear of B, which starts at x = 1920.
  auto elsewhere = PatternWindow::show_solid(server_->display(), 100, 100, 200, 200, 0x00FF00);  // on A
  ASSERT_TRUE(elsewhere);
  auto after_other = (*cap)->grab(200ms);
  ASSERT_TRUE(after_other);
  EXPECT_FALSE(after_other->has_value()) << "a change on another monitor gives no picture";

  auto here = PatternWindow::show_solid(server_->display(), 2000, 50, 100, 60, 0x3366CC);
  ASSERT_TRUE(here);
  auto changed = (*cap)->grab(2s);
  ASSERT_TRUE(changed);
  ASSERT_TRUE(changed->has_value());
  // B starts at x = 1920, so the window at (2000,50) lies at (80,50) in the frame. The sample is
  // taken 10 pixels further in, and the expected value adds an opaque alpha of 0xFF to 0x3366CC.
  EXPECT_EQ(testing::bgra_at((*changed)->pixels(), (*changed)->width, 80 + 10, 50 + 10), 0xFF3366CCu);

  // The previous grab already took the change, so a poll without waiting succeeds and finds
  // nothing.
  auto zero = (*cap)->grab(0ns);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->has_value());
}

TEST_P(MultiMonitorCapture, AnUnknownMonitorFailsAndTheOldOneStays) {
  auto pattern = PatternWindow::show(server_->display(), 0, 0, kScreenW, kScreenH);
  ASSERT_TRUE(pattern);
  auto cap = open_screen_capturer(options());
  ASSERT_TRUE(cap);
  // Monitor 2 is not the one a capturer opens with, so a fall back to the default after the failed
  // call would show.
  ASSERT_TRUE((*cap)->select_monitor(2));
  auto r = (*cap)->select_monitor(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "capture: no such monitor: 7");
  EXPECT_EQ((*cap)->current_monitor(), 2u);
  // No grab was made between selecting C and the failed call, so C's first picture must still be
  // due.
  auto frame = (*cap)->grab(1s);
  ASSERT_TRUE(frame && frame->has_value());
  EXPECT_TRUE(frame_matches_pattern(**frame, (*cap)->raw_monitors()[2]));
}

// The suffixes are spelled out because googletest wants plain identifier characters in test names,
// which the texts of `PrintTo` do not keep to.
INSTANTIATE_TEST_SUITE_P(Tiers, MultiMonitorCapture,
                         ::testing::Values(CaptureTier::shared_memory, CaptureTier::get_image), [](const auto& info) {
                           return info.param == CaptureTier::shared_memory ? "Shm" : "GetImage";
                         });

TEST(Capture, XvfbHasOneMonitorCoveringTheScreen) {
  auto server = XServer::start_xvfb(1024, 768);
  ASSERT_TRUE(server) << server.error().text();
  auto cap = open_screen_capturer({server->display()});
  ASSERT_TRUE(cap) << cap.error().text();
  auto monitors = (*cap)->raw_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].width, 1024u);
  EXPECT_EQ(monitors[0].height, 768u);
  EXPECT_TRUE(monitors[0].primary);
}

// Pictures converted only where the screen changed must equal a whole new conversion, whichever
// earlier picture the capturer updates: frames are held back for a few grabs so that it reuses
// pictures one, several and more than its history of grabs old. NV12 pictures must equal the
// converter's NV12 of a whole reading, their odd last column and row left out.
TEST(Capture, PicturesUpdatedWhereTheScreenChangedEqualAWholeReading) {
  // Both sides are odd on purpose: NV12 shares one colour sample among 2 x 2 pixels, so its
  // pictures shrink to 640 x 478.
  constexpr std::uint32_t kW = 641, kH = 479;
  auto server = XServer::start_xvfb(kW, kH);
  ASSERT_TRUE(server) << server.error().text();
  using common::PixelFormat;
  const std::pair<CaptureTier, PixelFormat> kinds[] = {{CaptureTier::shared_memory, PixelFormat::bgra},
                                                       {CaptureTier::get_image, PixelFormat::bgra},
                                                       {CaptureTier::shared_memory, PixelFormat::nv12},
                                                       {CaptureTier::get_image, PixelFormat::nv12}};
  for (auto [tier, format] : kinds) {
    SCOPED_TRACE(std::string(tier == CaptureTier::shared_memory ? "shm" : "XGetImage") +
                 (format == PixelFormat::nv12 ? " NV12" : " BGRA"));
    auto backdrop = PatternWindow::show(server->display(), 0, 0, kW, kH);
    ASSERT_TRUE(backdrop);
    auto cap = open_screen_capturer({server->display(), tier, format});
    ASSERT_TRUE(cap) << cap.error().text();
    // Takes the first picture, so the rounds below start with one already delivered.
    ASSERT_TRUE((*cap)->grab(1s));

    // A small generator with a fixed seed, restarted for each kind, so a failing round can be
    // repeated. The low bits of such a generator repeat quickly, so the result is taken from bit 8
    // upwards.
    std::uint32_t seed = 12345;
    auto next = [&](std::uint32_t below) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 8) % below;
    };
    std::vector<std::unique_ptr<PatternWindow>> windows;
    std::vector<std::pair<int, CapturedFrame>> held;  // until which round
    for (int round = 0; round < 24; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      // Small windows come, change colour and go; each leaves damage of its own shape.
      for (std::uint32_t n = 1 + next(3); n > 0; --n) {
        // 0 removes a window, 1 recolours one, 2 and 3 add one. With no window left, 0 and 1 add
        // one too, so the first step of round 0 creates a window.
        const auto what = next(4);
        if (what == 0 && !windows.empty()) {
          windows.erase(windows.begin() + next(static_cast<std::uint32_t>(windows.size())));
        } else if (what == 1 && !windows.empty()) {
          windows[next(static_cast<std::uint32_t>(windows.size()))]->fill(next(0x1000000));
        } else {
          // The left edge is at most 632, which leaves at least 9 columns visible, while widths up
          // to 120 let windows run past the screen's edge.
          auto w =
              PatternWindow::show_solid(server->display(), static_cast<int>(next(kW - 8)),
                                        static_cast<int>(next(kH - 8)), 1 + next(120), 1 + next(90), next(0x1000000));
          ASSERT_TRUE(w);
          windows.push_back(std::make_unique<PatternWindow>(std::move(*w)));
        }
      }
      auto frame = (*cap)->grab(2s);
      ASSERT_TRUE(frame) << frame.error().text();
      ASSERT_TRUE(frame->has_value());
      // Nothing is drawn between the grab and this reading, so both must show the same screen.
      auto whole = testing::read_root(server->display(), 0, 0, kW, kH);
      ASSERT_TRUE(whole);
      const auto pixels = (*frame)->pixels();
      std::size_t wrong = 0;
      if (format == PixelFormat::nv12) {
        std::vector<std::uint8_t> bgra(std::size_t(kW) * kH * 4);
        // Unpacks each word from its low byte up, which gives the byte order B, G, R, A that the
        // converter reads.
        for (std::size_t i = 0; i < whole->size(); ++i)
          for (int c = 0; c < 4; ++c) bgra[i * 4 + c] = static_cast<std::uint8_t>((*whole)[i] >> (8 * c));
        std::vector<std::uint8_t> want;
        // The stride stays that of the full 641-pixel row while the width is 640, so the last
        // column is skipped and rows still line up.
        codec::bgra_to_nv12(bgra, kW * 4, kW - 1, kH - 1, want);
        ASSERT_EQ((*frame)->width, kW - 1);
        ASSERT_EQ((*frame)->height, kH - 1);
        ASSERT_EQ((*frame)->stride, kW - 1);
        ASSERT_EQ(pixels.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) wrong += pixels[i] != want[i];
      } else {
        ASSERT_EQ(pixels.size(), std::size_t(kW) * kH * 4);
        for (std::uint32_t y = 0; y < kH; ++y) {
          for (std::uint32_t x = 0; x < kW; ++x) {
            wrong += testing::bgra_at(pixels, kW, int(x), int(y)) != (*whole)[std::size_t(y) * kW + x];
          }
        }
      }
      EXPECT_EQ(wrong, 0u) << "bytes that differ from a whole reading";
      // Frames held for a few grabs, some for longer than the capturer's history of changes.
      constexpr int kHold[] = {0, 2, 3, 5, 11};
      // In round 4 the frame is kept until 4 + 11 = 15 and dropped at the end of round 15; in
      // round 5 the hold is 0 and the next line drops it at once. The move comes last because
      // `pixels` views this frame.
      held.emplace_back(round + kHold[round % 5], std::move(**frame));
      std::erase_if(held, [&](const auto& h) { return h.first <= round; });
    }
  }
}

TEST(Capture, TimingLinesGoToStandardErrorWhenAsked) {
  auto server = XServer::start_xvfb(640, 480);
  ASSERT_TRUE(server);
  // The tier is fixed because the expected line names the shared memory call.
  auto cap = open_screen_capturer({server->display(), CaptureTier::shared_memory});
  ASSERT_TRUE(cap);
  ::setenv("TW_CAPTURE_TIMING", "", 1);
  ::testing::internal::CaptureStderr();
  auto frame = (*cap)->grab(1s);
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("TW_CAPTURE_TIMING");
  // Checked only after the capture of standard error has ended and the variable is unset, so an
  // early return leaves neither behind.
  ASSERT_TRUE(frame && frame->has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(err.rfind("\r[shm] XShmGetImage ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
}

TEST(Capture, WithoutAnXDisplayCaptureIsUnsupported) {
  ::unsetenv("DISPLAY");
  // Neither the options nor the environment name a display, which must be reported as unsupported
  // and not as a platform failure.
  auto cap = open_screen_capturer({});
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().text(), "capture: capture is not supported on this platform");
}

TEST(Capture, ErrorTexts) {
  using K = CaptureError::Kind;
  // The number appears only in the text for an unknown monitor and the detail only in that for a
  // platform failure; the other kinds have fixed texts.
  const struct {
    CaptureError error;
    const char* text;
  } cases[] = {
      {{K::unsupported}, "capture: capture is not supported on this platform"},
      {{K::no_such_monitor, 3}, "capture: no such monitor: 3"},
      {{K::lost}, "capture: desktop duplication lost (display mode change, UAC or secure desktop); retrying may help"},
      {{K::platform_failure, 0, "XShmAttach: BadAccess"}, "capture: platform error: XShmAttach: BadAccess"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_error().text(), c.text);
}

}  // namespace
}  // namespace tw::capture
