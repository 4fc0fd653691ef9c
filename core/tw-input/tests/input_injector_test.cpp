/*
 * Tests the input injector by what arrives at a real X server. The injector sends pointer moves,
 * buttons, wheel turns, keys and text over one connection, while a recorder on another collects
 * the resulting events or asks for the pointer position. The fixture gives each test a fresh
 * server, recorder and injector, so nothing held or kept by one test reaches the next. Within a
 * test, draining the recorder separates the events of one step from those of the following one.
 */
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <thread>

#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/input/input_injector.hpp"

namespace tw::input {
namespace {

using tw::capture::testing::InputRecord;
using tw::capture::testing::InputRecorder;
using tw::capture::testing::XServer;
using Kind = InputRecord::Kind;

// The injector's connection is not the recorder's: wait until the server has moved the pointer.
std::pair<int, int> pointer_at(InputRecorder& recorder, std::pair<int, int> want) {
  // On a time-out the last position seen is returned, so the caller's comparison fails and shows
  // where the pointer really was.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  auto at = recorder.pointer();
  while (at != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    at = recorder.pointer();
  }
  return at;
}

// Reduces the records to the two fields compared, so that a whole sequence can be checked with one
// EXPECT_EQ.
std::vector<std::pair<Kind, unsigned>> kinds_and_codes(const std::vector<InputRecord>& records) {
  std::vector<std::pair<Kind, unsigned>> out;
  for (const auto& r : records) out.emplace_back(r.kind, r.code);
  return out;
}

class InjectorTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto s = XServer::start_xvfb(1280, 800);
    ASSERT_TRUE(s) << s.error().text();
    server_.emplace(std::move(*s));
    // The recorder is started before the injector exists, so it is there for the first event.
    auto r = InputRecorder::start(server_->display());
    ASSERT_TRUE(r) << r.error().text();
    recorder_.emplace(std::move(*r));
    injector_ = new_input_injector(server_->display());
  }
  // Members are destroyed in reverse order: the injector and the recorder are let go before the
  // server they are connected to.
  std::optional<XServer> server_;
  std::optional<InputRecorder> recorder_;
  std::shared_ptr<InputInjector> injector_;
};

TEST(InjectorPointer, CornersOfEveryMonitor) {
  // B starts where A ends on the right and C lies below A, so the offsets differ from zero in both
  // directions. Together they reach 1920 + 1280 = 3200 by 1080 + 600 = 1680, the size of the
  // screen.
  const std::vector<tw::capture::testing::MonitorSpec> monitors = {
      {"A", 0, 0, 1920, 1080}, {"B", 1920, 0, 1280, 1024}, {"C", 640, 1080, 800, 600}};
  auto server = XServer::start_xorg(3200, 1680, monitors);
  ASSERT_TRUE(server) << server.error().text();
  auto recorder = InputRecorder::start(server->display());
  ASSERT_TRUE(recorder);
  auto injector = new_input_injector(server->display());
  for (const auto& m : monitors) {
    // The range 0..65535 spans the first to the last pixel, not the width: on B, 65535 must land
    // on 1920 + 1280 - 1 = 3199. One pixel more would be off the monitor.
    const int right = m.x + static_cast<int>(m.width) - 1, bottom = m.y + static_cast<int>(m.height) - 1;
    const struct {
      std::uint16_t x, y;
      int px, py;
    } corners[] = {{0, 0, m.x, m.y}, {65535, 0, right, m.y}, {0, 65535, m.x, bottom}, {65535, 65535, right, bottom}};
    for (const auto& c : corners) {
      ASSERT_TRUE(injector->move_pointer({m.x, m.y, m.width, m.height}, c.x, c.y));
      EXPECT_EQ(pointer_at(*recorder, {c.px, c.py}), std::make_pair(c.px, c.py)) << m.name << " " << c.x << "," << c.y;
    }
  }
  // Halfway over a monitor right of the primary one: 1920 + 0.50001 * 1279 and 0.50001 * 1023.
  ASSERT_TRUE(injector->move_pointer({1920, 0, 1280, 1024}, 32768, 32768));
  // The products are about 639.51 and 511.51, so this also checks rounding to the nearest pixel;
  // cutting off the fraction would give 2559 and 511.
  EXPECT_EQ(pointer_at(*recorder, {2560, 512}), std::make_pair(2560, 512));
  // A width of 0 is the whole desktop again.
  ASSERT_TRUE(injector->move_pointer({}, 65535, 65535));
  EXPECT_EQ(pointer_at(*recorder, {3199, 1679}), std::make_pair(3199, 1679));
  ASSERT_TRUE(injector->move_pointer({}, 0, 0));
  EXPECT_EQ(pointer_at(*recorder, {0, 0}), std::make_pair(0, 0));
}

TEST_F(InjectorTest, EveryButtonPressAndRelease) {
  ASSERT_TRUE(injector_->move_pointer({}, 100, 100));
  // X numbers the middle button 2 and the right one 3. Buttons 4 to 7 stand for the wheel, so the
  // extra buttons start at 8.
  const std::pair<MouseButton, unsigned> buttons[] = {{MouseButton::left, 1},
                                                      {MouseButton::right, 3},
                                                      {MouseButton::middle, 2},
                                                      {MouseButton::x1, 8},
                                                      {MouseButton::x2, 9}};
  std::vector<std::pair<Kind, unsigned>> want;
  for (auto [b, code] : buttons) {
    ASSERT_TRUE(injector_->button(b, true));
    ASSERT_TRUE(injector_->button(b, false));
    want.emplace_back(Kind::button_press, code);
    want.emplace_back(Kind::button_release, code);
  }
  EXPECT_EQ(kinds_and_codes(recorder_->drain()), want);
}

TEST_F(InjectorTest, WheelTurnsInWholeNotchesKeepingTheRest) {
  // X has no wheel event in the core protocol: each notch is a press and a release of button 4
  // (up), 5 (down), 6 (left) or 7 (right).
  auto clicks = [](unsigned button, int n) {
    std::vector<std::pair<Kind, unsigned>> v;
    for (int i = 0; i < n; ++i) {
      v.emplace_back(Kind::button_press, button);
      v.emplace_back(Kind::button_release, button);
    }
    return v;
  };
  // The steps run on one injector and build on each other, so their order matters. A notch is 120.
  // Had the 50 been kept on the turn back, 50 - 120 = -70 would give no click; the expected click
  // shows it was dropped. 50000 would be 416 notches without the cap, and the final zero step
  // shows that the surplus is not delivered later.
  const struct {
    std::int32_t dx, dy;
    std::vector<std::pair<Kind, unsigned>> want;
  } steps[] = {
      {0, 120, clicks(4, 1)},   // one notch away from the user
      {0, -240, clicks(5, 2)},  // two towards
      {60, 0, {}},              // half a notch right: kept
      {60, 0, clicks(7, 1)},    // the other half completes it
      {-120, 0, clicks(6, 1)},
      {0, 50, {}},
      {0, -120, clicks(5, 1)},     // a turn the other way drops the kept part
      {0, 50000, clicks(4, 100)},  // capped at a hundred notches
      {0, 0, {}},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(injector_->wheel(s.dx, s.dy));
    EXPECT_EQ(kinds_and_codes(recorder_->drain(std::chrono::milliseconds(150))), s.want) << s.dx << "," << s.dy;
  }
}

TEST_F(InjectorTest, ScanCodesArriveAsTheirKeys) {
  // Several codes appear with and without the prefix and must give different keys: 0x1D is left
  // Ctrl or right Ctrl, 0x1C is Return or keypad Enter.
  const struct {
    std::uint16_t scan;
    bool extended;
    unsigned long keysym;
  } keys[] = {
      {0x1E, false, XK_a},       {0x2C, false, XK_z},       {0x02, false, XK_1},         {0x0B, false, XK_0},
      {0x3B, false, XK_F1},      {0x58, false, XK_F12},     {0x48, true, XK_Up},         {0x50, true, XK_Down},
      {0x4B, true, XK_Left},     {0x4D, true, XK_Right},    {0x47, true, XK_Home},       {0x53, true, XK_Delete},
      {0x2A, false, XK_Shift_L}, {0x36, false, XK_Shift_R}, {0x1D, false, XK_Control_L}, {0x1D, true, XK_Control_R},
      {0x38, false, XK_Alt_L},   {0x1C, false, XK_Return},  {0x1C, true, XK_KP_Enter},   {0x5B, true, XK_Super_L},
  };
  for (const auto& k : keys) {
    ASSERT_TRUE(injector_->key(k.scan, k.extended, true));
    ASSERT_TRUE(injector_->key(k.scan, k.extended, false));
    // Both events are taken before the next key is sent, so a mismatch is reported with the scan
    // code that caused it.
    auto press = recorder_->next();
    auto release = recorder_->next();
    ASSERT_TRUE(press && release) << std::hex << k.scan;
    EXPECT_EQ(press->kind, Kind::key_press);
    EXPECT_EQ(release->kind, Kind::key_release);
    EXPECT_EQ(press->keysym, k.keysym) << std::hex << k.scan << (k.extended ? " extended" : "");
  }
  // 0x7F without prefix is neither in the table of evdev_from_scan nor in its direct range
  // 0x01..0x53, so there is no key to press.
  auto unknown = injector_->key(0x7F, false, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no key for scan code 0x7F");
}

TEST_F(InjectorTest, TextTypesUnicodeCharacters) {
  ASSERT_TRUE(injector_->text("é ß€😀a"));
  std::vector<unsigned long> pressed;
  for (const auto& r : recorder_->drain()) {
    // Only presses count here; the releases in between would double the list.
    if (r.kind == Kind::key_press) pressed.push_back(r.keysym);
  }
  // Latin-1 characters have keysyms of their own. Others use 0x01000000 plus the code point: the
  // euro sign U+20AC becomes 0x010020AC, and the emoji U+1F600 becomes 0x0101F600.
  const std::vector<unsigned long> want = {XK_eacute, XK_space, XK_ssharp, 0x010020AC, 0x0101F600, XK_a};
  EXPECT_EQ(pressed, want);
  // Text leaves nothing held.
  injector_->release_all();
  EXPECT_TRUE(recorder_->drain().empty());
}

TEST_F(InjectorTest, TextStopsAfter512Units) {
  std::string text;
  // Each letter is a single unit, so 600 units go in and the last 88 must be dropped. The call
  // still succeeds: too long a text is cut, not refused.
  for (int i = 0; i < 600; ++i) text += (i % 2) ? "b" : "c";
  ASSERT_TRUE(injector_->text(text));
  int presses = 0;
  for (const auto& r : recorder_->drain()) presses += r.kind == Kind::key_press;
  EXPECT_EQ(presses, 512);
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfEveryHeldKeyAndButton) {
  ASSERT_TRUE(injector_->key(0x1E, false, true));
  ASSERT_TRUE(injector_->key(0x1D, true, true));
  ASSERT_TRUE(injector_->key(0x1D, false, true));  // the same code without the prefix is another key
  ASSERT_TRUE(injector_->button(MouseButton::left, true));
  ASSERT_TRUE(injector_->button(MouseButton::x2, true));
  // Emptying the recorder here also keeps the five presses out of the list of releases checked
  // below.
  EXPECT_EQ(recorder_->drain().size(), 5u);

  injector_->release_all();
  auto released = kinds_and_codes(recorder_->drain());
  // The order in which things are released is not part of the test, so both lists are sorted
  // before they are compared.
  std::sort(released.begin(), released.end());
  // X keycodes here are the input key code plus 8. Scan code 0x1E is key 30, and 0x1D is 97 with
  // the prefix but 29 without it, so both Ctrl keys must appear.
  std::vector<std::pair<Kind, unsigned>> want = {{Kind::key_release, 30 + 8},
                                                 {Kind::key_release, 97 + 8},
                                                 {Kind::key_release, 29 + 8},
                                                 {Kind::button_release, 1},
                                                 {Kind::button_release, 9}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(released, want);

  // The first call must also forget what it released; otherwise this one would send the releases
  // again.
  injector_->release_all();
  EXPECT_TRUE(recorder_->drain().empty());
}

// The injector can be created without a display, and the failure shows up with the first event.
// release_all has no result to report it with and must simply return.
TEST(Injector, WithoutADisplayInjectionFails) {
  ::unsetenv("DISPLAY");
  auto injector = new_input_injector();
  auto r = injector->key(0x1E, false, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "XTest injected 0 of 1 events (no X display)");
  injector->release_all();
}

}  // namespace
}  // namespace tw::input
