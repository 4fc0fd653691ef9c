// The surface's arithmetic and bookkeeping without a display: where a placement lies, where the
// picture lies in it, which remote position a pointer gives, the debug sample and lines, and
// which input reaches the engine.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <numeric>

#include "shell/app.hpp"
#include "surface/debug_log.hpp"
#include "surface/geometry.hpp"
#include "surface/surface.hpp"
#include "tw/common/testing/temp_dir.hpp"
#include "tw/shell/testing/fake_app.hpp"

namespace tw::shell {
namespace {

using session::InputEvent;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

TEST(SurfaceGeometry, PlacementInPhysicalPixels) {
  struct Row {
    double x, y, w, h, dpr;
    PixelRect want;
  };
  const Row rows[] = {
      {100, 50, 640, 360, 1, {100, 50, 640, 360}},
      {10.5, -10.5, 0.5, -0.5, 1, {11, -11, 1, -1}},  // halves away from zero
      {10.4, 10.6, 99.49, 99.5, 1, {10, 11, 99, 100}},
      {100, 40, 400, 300, 1.5, {150, 60, 600, 450}},
      {100, 40, 400, 300, 2, {200, 80, 800, 600}},
      {30, 30, 200, 100, 0, {30, 30, 200, 100}},  // no usable ratio: 1
      {30, 30, 200, 100, -1.5, {30, 30, 200, 100}},
      {30, 30, 200, 100, kNaN, {30, 30, 200, 100}},
      {1e12, -1e12, 3e9, 1, 1, {kMax, kMin, kMax, 1}},  // saturated
      {kNaN, 5, std::numeric_limits<double>::infinity(), 5, 1, {0, 5, kMax, 5}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(physical_rect(r.x, r.y, r.w, r.h, r.dpr), r.want)
        << r.x << "," << r.y << " " << r.w << "x" << r.h << " dpr " << r.dpr;
}

TEST(SurfaceGeometry, WhereThePictureIsDrawn) {
  struct Row {
    std::uint32_t pw, ph;
    std::int32_t cw, ch;
    bool fit;
    PixelRect want;
  };
  const Row rows[] = {
      {1920, 1080, 960, 600, true, {0, 30, 960, 540}},
      {1920, 1080, 960, 600, false, {0, 0, 1920, 1080}},
      {320, 180, 640, 400, true, {0, 20, 640, 360}},     // scaled up
      {1000, 1000, 999, 500, true, {249, 0, 500, 500}},  // centred with truncating halves
      {1920, 1080, 1, 1, true, {0, 0, 1, 1}},
      {0, 1080, 960, 600, true, {}},
      {1920, 0, 960, 600, false, {}},
      {1920, 1080, 0, 600, true, {}},
      {1920, 1080, 960, -1, false, {}},
  };
  for (const auto& r : rows)
    EXPECT_EQ(fit_rect(r.pw, r.ph, r.cw, r.ch, r.fit), r.want)
        << r.pw << "x" << r.ph << " in " << r.cw << "x" << r.ch << (r.fit ? " fit" : " 1:1");
}

TEST(SurfaceGeometry, PointerPositionsAcrossThePicture) {
  using Pos = std::optional<std::pair<int, int>>;
  struct Row {
    PixelRect dest;
    int x, y;
    Pos want;
  };
  const PixelRect fitted{0, 30, 960, 540};
  const Row rows[] = {
      {fitted, 0, 30, {{0, 0}}},
      {fitted, 959, 569, {{65535, 65535}}},
      {fitted, 959, 30, {{65535, 0}}},
      {fitted, 479, 299, {{32733, 32707}}},
      {fitted, 10, 10, std::nullopt},
      {fitted, 960, 100, std::nullopt},
      {fitted, -1, 100, std::nullopt},
      {fitted, 100, 570, std::nullopt},
      {{5, 5, 1, 1}, 5, 5, {{0, 0}}},  // one pixel maps to 0
      {{0, 0, 1, 100}, 0, 99, {{0, 65535}}},
      {{}, 0, 0, std::nullopt},
      {{kMax - 10, kMax - 10, kMax, kMax}, kMax, kMax, {{0, 0}}},  // no overflow near the limits
  };
  for (const auto& r : rows) {
    auto got = picture_position(r.dest, r.x, r.y);
    Pos as_pair = got ? Pos({got->x, got->y}) : std::nullopt;
    EXPECT_EQ(as_pair, r.want) << r.x << "," << r.y << " over " << r.dest.x << "," << r.dest.y << " " << r.dest.w << "x"
                               << r.dest.h;
  }
}

// ---------------------------------------------------------------------------------------------
// The debug sample and lines

std::vector<std::uint8_t> numbered_pixels(std::size_t count) {
  // Pixel p has blue, green, red = the bytes of p, so a sample names the pixels it took.
  std::vector<std::uint8_t> v(count * 4);
  for (std::size_t p = 0; p < count; ++p) {
    v[p * 4] = std::uint8_t(p);
    v[p * 4 + 1] = std::uint8_t(p >> 8);
    v[p * 4 + 2] = std::uint8_t(p >> 16);
    v[p * 4 + 3] = 0xEE;
  }
  return v;
}

std::vector<std::size_t> sampled_pixels(const std::vector<std::uint8_t>& sample) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i + 2 < sample.size(); i += 3)
    out.push_back(sample[i] | (std::size_t(sample[i + 1]) << 8) | (std::size_t(sample[i + 2]) << 16));
  return out;
}

TEST(SurfaceDebugSample, SixteenPixelsSpreadFromTheFirst) {
  struct Row {
    std::size_t pixels;
    std::vector<std::size_t> want;
  };
  std::vector<std::size_t> hd;
  for (std::size_t i = 0; i < 16; ++i) hd.push_back(i * 129'600);
  const Row rows[] = {
      {1920 * 1080, hd},
      {100, {0, 6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93}},
      {1, std::vector<std::size_t>(16, 0)},
      {16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const auto& r : rows) {
    const auto sample = sample_bgr(numbered_pixels(r.pixels));
    EXPECT_EQ(sample.size(), 48u);
    EXPECT_EQ(sampled_pixels(sample), r.want) << r.pixels << " pixels";
  }
}

TEST(SurfaceDebugSample, ShortBuffersAreNeverReadBeyond) {
  const std::vector<std::uint8_t> three{7, 8, 9};
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 16; ++i) want.insert(want.end(), {7, 8, 9});
  EXPECT_EQ(sample_bgr(three), want);
  EXPECT_TRUE(sample_bgr(std::vector<std::uint8_t>{1, 2}).empty());
  EXPECT_TRUE(sample_bgr({}).empty());
  EXPECT_EQ(frame_debug_line(1, 0, 0, {}), "frame #1 0x0 bytes=0 sample(bgr)=[]");
}

TEST(SurfaceDebugSample, EverySixtiethFrameFromTheFirst) {
  for (std::uint64_t n : {1, 61, 121, 6001}) EXPECT_TRUE(sampled_frame(n)) << n;
  for (std::uint64_t n : {0, 2, 60, 62, 120}) EXPECT_FALSE(sampled_frame(n)) << n;
}

TEST(SurfaceDebugLines, Texts) {
  const std::vector<std::uint8_t> one_pixel{12, 34, 56, 255};
  std::string sample;
  for (int i = 0; i < 16; ++i) sample += std::string(i ? ", " : "") + "12, 34, 56";
  EXPECT_EQ(frame_debug_line(61, 1, 1, one_pixel), "frame #61 1x1 bytes=4 sample(bgr)=[" + sample + "]");
  EXPECT_EQ(place_debug_line("s-1", 10.5, -10.5, 99.4, 0, 1.25, 41943047, -3),
            "place session=s-1 css=(11,-11,99,0) dpr=1.25 hwnd=41943047 parent=-3");
  EXPECT_EQ(place_debug_line("s", 0.4, -0.4, 1, 1, 0.1, 0, 0), "place session=s css=(0,0,1,1) dpr=0.1 hwnd=0 parent=0");
  EXPECT_EQ(paint_debug_line(960, 600, {0, 30, 960, 540}, 1920, 1080, 1080),
            "paint client=960x600 dest=(0,30,960,540) frame=1920x1080 StretchDIBits=1080");
}

TEST(SurfaceDebugLog, AppendsLinesToTheNamedFileOnly) {
  common::testing::TempDir dir;
  const auto file = dir.path() / "debug.txt";
  Env env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "TW_SURFACE_DEBUG") return file.string();
    return std::nullopt;
  };
  surface_debug_log(env, "one");
  surface_debug_log(env, "two");
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "one\ntwo\n");
  // Unset, or a file that cannot be opened: nothing, and no failure.
  surface_debug_log([](std::string_view) { return std::nullopt; }, "three");
  surface_debug_log([&](std::string_view) { return (dir.path() / "missing" / "x").string(); }, "four");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// ---------------------------------------------------------------------------------------------
// Which input reaches the engine, without a window

struct Sent {
  std::string session;
  InputEvent event;
  friend bool operator==(const Sent&, const Sent&) = default;
};

TEST(SurfaceInputRules, InputWithoutAnEngineOrASessionIsDropped) {
  boost::asio::io_context runtime;
  SurfaceHost host;
  host.post_to_main = [](std::function<void()> f) { f(); };
  auto surface = SurfaceState::create(runtime.get_executor(), host);
  testing::FakeWindow owner;
  const native::RectIn rect{0, 0, 100, 100, 1, true};

  surface->place("s1", rect, owner);  // no window can be made; the session is shown all the same
  surface->key(0x1E, false, true);    // before the engine: dropped, and never delivered later
  std::vector<Sent> got;
  surface->set_input_target([&](const std::string& id, InputEvent e) { got.push_back({id, std::move(e)}); });
  surface->set_input_target([](const std::string&, InputEvent) { ADD_FAILURE() << "the first target stays"; });
  surface->wheel(0, 120);
  surface->place("s1", std::nullopt, owner);
  surface->key(0x1F, false, true);  // no session shown: dropped
  surface->button(0, 0, 0, true);
  surface->place("s2", rect, owner);
  surface->key(0x20, false, true);
  runtime.poll();
  const std::vector<Sent> want{{"s1", {InputEvent::Wheel{0, 120}}}, {"s2", {InputEvent::Key{0x20, false, true}}}};
  EXPECT_EQ(got, want);
}

TEST(SurfaceInputRules, HeldInputIsReleasedInItsSessionWhenTheSessionChangesOrEnds) {
  boost::asio::io_context runtime;
  SurfaceHost host;
  host.post_to_main = [](std::function<void()> f) { f(); };
  auto surface = SurfaceState::create(runtime.get_executor(), host);
  std::vector<Sent> got;
  surface->set_input_target([&](const std::string& id, InputEvent e) { got.push_back({id, std::move(e)}); });
  testing::FakeWindow owner;
  const native::RectIn rect{0, 0, 100, 100, 1, true};
  auto key = [](std::uint16_t s, bool ext, bool down) { return InputEvent{InputEvent::Key{s, ext, down}}; };
  auto button = [](std::uint8_t b, bool down) { return InputEvent{InputEvent::Button{b, down}}; };

  surface->place("a", rect, owner);
  surface->key(0x1E, false, true);
  surface->key(0x1E, false, true);  // a repeat holds nothing more
  surface->button(0, 0, 2, true);
  surface->place("a", rect, owner);  // the same session: nothing released
  surface->place("b", rect, owner);
  surface->key(0x1D, true, true);
  surface->on_end("b");
  surface->place("c", rect, owner);
  surface->focus_lost();  // nothing held in c
  runtime.poll();
  const std::vector<Sent> want{{"a", key(0x1E, false, true)}, {"a", key(0x1E, false, true)},
                               {"a", button(2, true)},        {"a", key(0x1E, false, false)},
                               {"a", button(2, false)},       {"b", key(0x1D, true, true)},
                               {"b", key(0x1D, true, false)}};
  EXPECT_EQ(got, want);
}

// ---------------------------------------------------------------------------------------------
// What a paint draws

session::ViewerFrame four_colours(std::uint32_t w, std::uint32_t h, std::array<std::uint32_t, 4> rgb) {
  auto picture = std::make_shared<common::Picture>();
  picture->width = w;
  picture->height = h;
  picture->data.resize(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t c = rgb[(y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1)];
      auto* p = &picture->data[(std::size_t(y) * w + x) * 4];
      p[0] = c & 0xFF;
      p[1] = (c >> 8) & 0xFF;
      p[2] = (c >> 16) & 0xFF;
      p[3] = 0xFF;
    }
  session::ViewerFrame f;
  f.picture = std::move(picture);
  return f;
}

// A fitted picture is scaled once when it comes, to where the last paint put the picture, and
// painted 1:1; a 1:1 surface, or a paint into another size, draws the picture as it came.
TEST(SurfacePaint, AFittedPictureComesScaledToItsPlace) {
  boost::asio::io_context runtime;
  SurfaceHost host;
  host.post_to_main = [](std::function<void()> f) { f(); };
  auto surface = SurfaceState::create(runtime.get_executor(), host);
  testing::FakeWindow owner;
  surface->place("s", native::RectIn{0, 0, 640, 360, 1, true}, owner);
  const std::array<std::uint32_t, 4> colours{0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};

  struct Drawn {
    const SurfacePicture* picture = nullptr;
    std::uint32_t w = 0, h = 0;
    PixelRect dest;
    std::vector<std::uint8_t> pixels;
  };
  auto paint = [&](std::int32_t cw, std::int32_t ch) {
    Drawn d;
    surface->paint(cw, ch, [&](const SurfacePicture* p, PixelRect dest) -> std::int64_t {
      d.picture = p;
      d.dest = dest;
      if (p != nullptr) {
        d.w = static_cast<std::uint32_t>(p->width);
        d.h = static_cast<std::uint32_t>(p->height);
        d.pixels = p->data;
      }
      return p != nullptr ? static_cast<std::int64_t>(p->height) : 0;
    });
    return d;
  };
  auto colour_at = [](const Drawn& d, std::uint32_t x, std::uint32_t y) {
    const auto* p = &d.pixels[(std::size_t(y) * d.w + x) * 4];
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
  };

  const auto first = four_colours(1280, 720, colours);
  surface->on_frame("s", first);
  // No paint yet, so no place known: the window scales this one.
  Drawn d = paint(640, 360);
  EXPECT_EQ(d.picture, first.picture.get());
  EXPECT_EQ(d.dest, (PixelRect{0, 0, 640, 360}));

  const auto second = four_colours(1280, 720, colours);
  surface->on_frame("s", second);
  d = paint(640, 360);
  ASSERT_EQ(d.w, 640u);
  ASSERT_EQ(d.h, 360u);
  EXPECT_EQ(d.dest, (PixelRect{0, 0, 640, 360}));
  const std::pair<std::uint32_t, std::uint32_t> centres[] = {{160, 90}, {480, 90}, {160, 270}, {480, 270}};
  for (int q = 0; q < 4; ++q)
    EXPECT_EQ(colour_at(d, centres[q].first, centres[q].second), 0xFF000000u | colours[q]) << "quadrant " << q;

  // The client area changed: this paint draws the picture as it came, the next picture fits again.
  d = paint(320, 240);
  EXPECT_EQ(d.picture, second.picture.get());
  EXPECT_EQ(d.dest, (PixelRect{0, 30, 320, 180}));
  surface->on_frame("s", four_colours(1280, 720, colours));
  d = paint(320, 240);
  EXPECT_EQ(d.w, 320u);
  EXPECT_EQ(d.h, 180u);

  // 1:1: never scaled.
  surface->place("s", native::RectIn{0, 0, 640, 360, 1, false}, owner);
  const auto third = four_colours(1280, 720, colours);
  surface->on_frame("s", third);
  d = paint(640, 360);
  EXPECT_EQ(d.picture, third.picture.get());
}

// The runtime has several threads; the surface's input still arrives in the order it happened,
// never overtaking itself.
TEST(SurfaceInputRules, InputArrivesInOrderOnAManyThreadedRuntime) {
  boost::asio::thread_pool runtime(4);
  SurfaceHost host;
  host.post_to_main = [](std::function<void()> f) { f(); };
  auto surface = SurfaceState::create(runtime.get_executor(), host);
  std::mutex mutex;
  std::vector<std::int32_t> got;
  surface->set_input_target([&](const std::string&, InputEvent e) {
    std::lock_guard lock(mutex);
    got.push_back(std::get<InputEvent::Wheel>(e.value).dy);
  });
  testing::FakeWindow owner;
  surface->place("s1", native::RectIn{0, 0, 100, 100, 1, true}, owner);
  constexpr int kEvents = 20000;
  for (int i = 0; i < kEvents; ++i) surface->wheel(0, i);
  runtime.join();
  std::vector<std::int32_t> want(kEvents);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_TRUE(got == want) << "delivered " << got.size() << " events, not in order";
}

}  // namespace
}  // namespace tw::shell
