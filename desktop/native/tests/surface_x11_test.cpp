// The video surface in a real GTK window on Xvfb: where it lies for a placement, what it paints
// (read back from the screen), the input events XTest input on it turns into, in order, and how
// sessions, ends, focus loss and the debug file change what it does.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "surface/debug_log.hpp"
#include "surface_test_support.hpp"

namespace tw::shell {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new XEnvironment);

constexpr std::uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kWhite = 0xFFFFFF, kBlack = 0;
const std::array<std::uint32_t, 4> kQuadrants{kRed, kGreen, kBlue, kWhite};

struct Point {
  int x, y;  // in the surface
  std::uint32_t rgb;
};

// Waits until the screen shows every point's colour over the surface at (x, y), then reports
// each point that differs.
void expect_screen(int x, int y, int w, int h, const std::vector<Point>& points) {
  auto all = [&] {
    settle();
    Shot shot(x, y, w, h);
    for (const auto& p : points)
      if (shot.at(x + p.x, y + p.y) != p.rgb) return false;
    return true;
  };
  if (pump_until(all, std::chrono::seconds(5))) return;
  {
    // The screen as it was, kept in the build tree to look at.
    GdkPixbuf* pb = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), 0, 0, 1000, 700);
    static int n = 0;
    const std::string path = TW_SHELL_SHOT_DIR "/surface-failure-" + std::to_string(++n) + ".png";
    gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
    ADD_FAILURE() << "the screen did not show the picture; see " << path;
  }
  Shot shot(x, y, w, h);
  for (const auto& p : points)
    EXPECT_EQ(shot.at(x + p.x, y + p.y), p.rgb) << std::hex << "at " << std::dec << p.x << "," << p.y;
}

// ---------------------------------------------------------------------------------------------
// Placement

TEST(SurfacePlacement, LiesOverThePagesRectangleInPhysicalPixels) {
  struct Row {
    double x, y, w, h, dpr;
    PixelRect want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {100, 50, 640, 360, 1, {100, 50, 640, 360}},
      {10.5, 20.4, 300, 200.5, 1, {11, 20, 300, 201}},  // halves away from zero
      {100, 40, 400, 300, 1.5, {150, 60, 600, 450}},
      {30, 30, 200, 100, 0, {30, 30, 200, 100}},  // no usable ratio: 1
      {30, 30, 200, 100, -2, {30, 30, 200, 100}},
      {30, 30, 200, 100, nan, {30, 30, 200, 100}},
  };
  SurfaceRig rig;
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h << " dpr " << r.dpr);
    rig.place("s1", r.x, r.y, r.w, r.h, r.dpr);
    // The main window sits at the screen's origin: the surface's screen place is its place.
    EXPECT_EQ(rig.origin(), std::make_pair(int(r.want.x), int(r.want.y)));
    EXPECT_EQ(rig.surface->window()->client_size(), std::make_pair(r.want.w, r.want.h));
  }
}

// ---------------------------------------------------------------------------------------------
// Painting

TEST(SurfacePainting, ThePictureIsOnTheScreenFittedOrOneToOne) {
  struct Row {
    const char* name;
    bool fit;
    int w, h;    // the surface
    int pw, ph;  // the picture
    std::vector<Point> points;
  };
  const Row rows[] = {
      // Scaled up twice and centred, with bars above and below; edges keep their colour.
      {"fit",
       true,
       640,
       400,
       320,
       180,
       {{5, 5, kBlack},
        {5, 395, kBlack},
        {160, 110, kRed},
        {480, 110, kGreen},
        {160, 290, kBlue},
        {480, 290, kWhite},
        {0, 20, kRed},
        {639, 379, kWhite}}},
      // Scaled down to 400x225 at y 37.
      {"fit down",
       true,
       400,
       300,
       1920,
       1080,
       {{5, 10, kBlack},
        {5, 290, kBlack},
        {100, 100, kRed},
        {300, 100, kGreen},
        {100, 200, kBlue},
        {300, 200, kWhite}}},
      // Pixel for pixel, cut off at the surface's edge.
      {"1:1 cut",
       false,
       200,
       100,
       320,
       180,
       {{0, 0, kRed}, {159, 89, kRed}, {160, 0, kGreen}, {0, 90, kBlue}, {199, 99, kWhite}}},
      // Pixel for pixel with black beside and below.
      {"1:1 small",
       false,
       400,
       300,
       160,
       90,
       {{0, 0, kRed}, {159, 89, kWhite}, {160, 0, kBlack}, {0, 90, kBlack}, {399, 299, kBlack}}},
  };
  SurfaceRig rig;
  std::uint64_t seq = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig.place("s1", 40, 30, r.w, r.h, 1, r.fit);
    rig.show_frame("s1", quadrants(r.pw, r.ph, kQuadrants, ++seq));
    expect_screen(40, 30, r.w, r.h, r.points);
  }
}

TEST(SurfacePainting, WithoutAPictureTheSurfaceIsBlack) {
  SurfaceRig rig;
  rig.place("s1", 40, 30, 300, 200);
  expect_screen(40, 30, 300, 200, {{0, 0, kBlack}, {299, 199, kBlack}, {150, 100, kBlack}});
  EXPECT_EQ(rig.surface->paint_count(), 0u);  // only paints that drew a picture count
}

// ---------------------------------------------------------------------------------------------
// Pointer input: positions across the picture, from the first pixel (0) to the last (65535)

TEST(SurfaceInput, ClicksAtTheCornersOfFittedAndOneToOnePictures) {
  struct Click {
    int x, y;  // in the surface
    std::optional<std::pair<std::uint16_t, std::uint16_t>> pos;
  };
  struct Row {
    const char* name;
    bool fit;
    int w, h, pw, ph;
    std::vector<Click> clicks;
  };
  const Row rows[] = {
      // 1920x1080 fitted into 960x600 lies at (0, 30, 960, 540).
      {"fit",
       true,
       960,
       600,
       1920,
       1080,
       {{0, 30, {{0, 0}}},
        {959, 30, {{65535, 0}}},
        {0, 569, {{0, 65535}}},
        {959, 569, {{65535, 65535}}},
        {479, 299, {{32733, 32707}}},
        {10, 10, std::nullopt},  // on the bar above the picture
        {480, 570, std::nullopt}}},
      // 320x200 at 1:1 in the top-left corner of 640x400.
      {"1:1",
       false,
       640,
       400,
       320,
       200,
       {{0, 0, {{0, 0}}},
        {319, 0, {{65535, 0}}},
        {319, 199, {{65535, 65535}}},
        {320, 100, std::nullopt},
        {100, 200, std::nullopt}}},
  };
  SurfaceRig rig;
  FakeInput input(XEnvironment::server().display());
  ASSERT_TRUE(input.ok());
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    rig.place("s1", 20, 10, r.w, r.h, 1, r.fit);
    rig.show_frame("s1", quadrants(r.pw, r.ph, kQuadrants));
    std::vector<Sent> want;
    for (const auto& c : r.clicks) {
      input.move_to(20 + c.x, 10 + c.y);
      input.click(1);
      for (bool down : {true, false}) {
        // Each of the move and the two button messages sends the position first.
        if (c.pos) want.push_back(move("s1", c.pos->first, c.pos->second));
        if (c.pos && down) want.push_back(move("s1", c.pos->first, c.pos->second));
        want.push_back(button("s1", 0, down));
      }
    }
    const auto got = rig.take_sent(want.size());
    EXPECT_EQ(got, want) << "got:\n" << describe(got) << "want:\n" << describe(want);
  }
}

TEST(SurfaceInput, ButtonsWheelAndKeysInTheOrderTheyHappened) {
  SurfaceRig rig;
  FakeInput input(XEnvironment::server().display());
  ASSERT_TRUE(input.ok());
  rig.place("s1", 20, 10, 960, 600);
  rig.show_frame("s1", quadrants(1920, 1080, kQuadrants));
  input.move_to(20 + 5, 10 + 5);  // over the bar: no positions
  (void)rig.take_sent();

  // X buttons: 1 left, 2 middle, 3 right, 4 to 7 the wheels, 8 and 9 the extra buttons.
  for (unsigned b : {3u, 2u, 8u, 9u, 4u, 5u, 6u, 7u}) input.click(b);
  // Kernel input codes: A, right Ctrl, Delete, F12, keypad Enter.
  for (auto [code, down] : std::initializer_list<std::pair<unsigned, bool>>{{30, true},
                                                                            {97, true},
                                                                            {30, false},
                                                                            {97, false},
                                                                            {111, true},
                                                                            {111, false},
                                                                            {88, true},
                                                                            {88, false},
                                                                            {96, true},
                                                                            {96, false}})
    input.key(code, down);
  const std::vector<Sent> want{
      button("s1", 1, true),        button("s1", 1, false),        button("s1", 2, true),
      button("s1", 2, false),       button("s1", 3, true),         button("s1", 3, false),
      button("s1", 4, true),        button("s1", 4, false),        wheel("s1", 0, 120),
      wheel("s1", 0, -120),         wheel("s1", -120, 0),          wheel("s1", 120, 0),
      key("s1", 0x1E, false, true), key("s1", 0x1D, true, true),   key("s1", 0x1E, false, false),
      key("s1", 0x1D, true, false), key("s1", 0x53, true, true),   key("s1", 0x53, true, false),
      key("s1", 0x58, false, true), key("s1", 0x58, false, false), key("s1", 0x1C, true, true),
      key("s1", 0x1C, true, false)};
  const auto got = rig.take_sent(want.size());
  EXPECT_EQ(got, want) << "got:\n" << describe(got);
}

// ---------------------------------------------------------------------------------------------
// Held input is released where it was pressed

TEST(SurfaceInput, FocusLossReleasesHeldKeysAndButtonsOnce) {
  SurfaceRig rig;
  FakeInput input(XEnvironment::server().display());
  rig.place("s1", 20, 10, 400, 300);
  rig.show_frame("s1", quadrants(400, 300, kQuadrants));
  input.move_to(20 + 5, 10 + 5);
  input.click(1);  // takes the keyboard focus
  // One repeat of the held key soon, the next a minute away: an auto-repeat adds nothing to what
  // is held.
  input.repeat_keys(50, capture::testing::kLongestRepeatMs);
  input.key(97, true);
  input.key(30, true);
  const auto held = rig.take_sent(8);
  ASSERT_EQ(held.size(), 8u) << describe(held);
  EXPECT_EQ(held.back(), key("s1", 0x1E, false, true)) << "the repeat is handed on";

  gtk_widget_grab_focus(rig.page());
  EXPECT_EQ(rig.take_sent(2), (std::vector<Sent>{key("s1", 0x1D, true, false), key("s1", 0x1E, false, false)}));

  // Focus back and away again: nothing is held any more.
  gtk_widget_grab_focus(rig.widget());
  gtk_widget_grab_focus(rig.page());
  input.key(30, false);  // the keys go up on the page now
  input.key(97, false);
  ASSERT_TRUE(pump_until([&] { return rig.page_key_releases == 2; }));
  EXPECT_EQ(rig.take_sent(), std::vector<Sent>{});

  // A button held while the window loses the focus goes up too.
  input.button(3, true);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_has_focus(rig.widget()); }));  // the press takes the focus back
  gtk_widget_grab_focus(rig.page());
  input.button(3, false);
  const auto p = *picture_position({0, 0, 400, 300}, 5, 5);
  const std::vector<Sent> want{move("s1", p.x, p.y), button("s1", 1, true), button("s1", 1, false),
                               move("s1", p.x, p.y), button("s1", 1, false)};
  const auto got = rig.take_sent(want.size());
  EXPECT_EQ(got, want) << "got:\n" << describe(got);
}

TEST(SurfaceInput, ANewSessionReleasesHeldInputInTheOldOne) {
  SurfaceRig rig;
  FakeInput input(XEnvironment::server().display());
  rig.place("s1", 20, 10, 400, 300);
  rig.show_frame("s1", quadrants(400, 300, kQuadrants));
  input.move_to(20 + 5, 10 + 5);
  input.button(1, true);
  input.key(30, true);
  ASSERT_EQ(rig.take_sent(4).size(), 4u);

  rig.place("s2", 20, 10, 400, 300);
  input.key(30, false);
  input.button(1, false);
  const std::vector<Sent> want{key("s1", 0x1E, false, false), button("s1", 0, false), key("s2", 0x1E, false, false),
                               button("s2", 0, false)};
  const auto got = rig.take_sent(want.size());
  EXPECT_EQ(got, want) << "got:\n" << describe(got);

  // The old session's picture went with it.
  expect_screen(20, 10, 400, 300, {{100, 100, kBlack}});
}

// ---------------------------------------------------------------------------------------------
// Sessions, ends and re-placement

TEST(SurfaceLifecycle, FramesEndsAndPlacementsOfOtherSessions) {
  SurfaceRig rig;
  auto visible = [&] { return gtk_widget_get_visible(rig.widget()) != FALSE; };
  rig.place("s1", 40, 30, 320, 180);
  rig.show_frame("s1", quadrants(320, 180, kQuadrants));
  const auto paints = rig.surface->paint_count();

  // A frame of another session changes nothing.
  rig.surface->on_frame("s2", quadrants(320, 180, {kBlue, kBlue, kBlue, kBlue}));
  settle();
  EXPECT_EQ(rig.surface->paint_count(), paints);

  // The end of another session hides the surface but keeps what it shows; a move of the main
  // window shows it again with the picture.
  rig.surface->on_end("s2");
  ASSERT_TRUE(pump_until([&] { return !visible(); }));
  EXPECT_EQ(rig.surface->shown_session(), "s1");
  rig.surface->replace();
  ASSERT_TRUE(pump_until(visible));
  expect_screen(40, 30, 320, 180, {{10, 10, kRed}});

  // Hiding for another id forgets the layout only: nothing to repeat, the picture stays.
  rig.surface->place("s2", std::nullopt, rig.owner());
  EXPECT_FALSE(visible());
  rig.surface->replace();
  EXPECT_FALSE(visible());
  rig.place("s1", 40, 30, 320, 180);  // the same id keeps its picture
  expect_screen(40, 30, 320, 180, {{10, 10, kRed}});

  // The end of the shown session forgets it; re-placement then shows black.
  rig.surface->on_end("s1");
  ASSERT_TRUE(pump_until([&] { return !visible(); }));
  EXPECT_EQ(rig.surface->shown_session(), std::nullopt);
  rig.surface->replace();
  ASSERT_TRUE(pump_until(visible));
  expect_screen(40, 30, 320, 180, {{10, 10, kBlack}});

  // Hiding for the shown id forgets the session.
  rig.place("s3", 40, 30, 320, 180);
  rig.surface->place("s3", std::nullopt, rig.owner());
  EXPECT_EQ(rig.surface->shown_session(), std::nullopt);
  EXPECT_FALSE(visible());
}

// ---------------------------------------------------------------------------------------------
// The debug file

TEST(SurfaceDebug, PlacementsSampledFramesAndEveryHundredTwentiethPaint) {
  const fs::path file = XEnvironment::server().dir() / "surface-debug.txt";
  fs::remove(file);
  SurfaceRig rig(1000, 700, [file](std::string_view name) -> std::optional<std::string> {
    if (name == "TW_SURFACE_DEBUG") return file.string();
    return std::nullopt;
  });
  rig.place("s1", 10.5, 20, 64, 32, 1.25);
  for (std::uint64_t n = 0; n <= 122; ++n) rig.surface->on_frame("s1", quadrants(4, 2, {1, 2, 3, 4}, n));
  settle();
  // Paints of the real window may have come first; paints until the 241st in all, here.
  while (rig.surface->paint_count() < 241)
    rig.surface->paint(80, 40, [](const SurfacePicture*, PixelRect) -> std::int64_t { return 2; });

  std::ifstream in(file);
  std::vector<std::string> lines, paints;
  for (std::string l; std::getline(in, l);) (l.starts_with("paint ") ? paints : lines).push_back(l);
  const auto handle = rig.surface->window()->handle(), owner = rig.surface->window()->owner_handle();
  EXPECT_NE(handle, 0);
  EXPECT_NE(owner, 0);
  // 4x2 pixels, one colour a quadrant: 16 samples, 4 from each.
  std::string sample;
  for (int c = 1; c <= 4; ++c)
    for (int i = 0; i < 4; ++i) sample += (sample.empty() ? "" : ", ") + std::to_string(c) + ", 0, 0";
  const std::string tail = " 4x2 bytes=32 sample(bgr)=[" + sample + "]";
  EXPECT_EQ(lines, (std::vector<std::string>{"place session=s1 css=(11,20,64,32) dpr=1.25 hwnd=" +
                                                 std::to_string(handle) + " parent=" + std::to_string(owner),
                                             "frame #1" + tail, "frame #61" + tail, "frame #121" + tail}));
  ASSERT_EQ(paints.size(), 3u) << "paints 1, 121 and 241 write a line";
  const std::string mine = "paint client=80x40 dest=(0,0,80,40) frame=4x2 StretchDIBits=2";
  EXPECT_EQ(paints[1], mine);
  EXPECT_EQ(paints[2], mine);
  EXPECT_TRUE(paints[0] == mine || paints[0] == "paint client=64x40 dest=(0,4,64,32) frame=4x2 StretchDIBits=2")
      << paints[0];
}

}  // namespace
}  // namespace tw::shell
