#include <gtest/gtest.h>

#include <thread>

#include "tw/capture/capturer.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/input/input_injector.hpp"
#include "tw/input/privacy.hpp"

namespace tw::input {
namespace {

using namespace std::chrono_literals;
using tw::capture::testing::InputRecorder;
using tw::capture::testing::PatternWindow;
using tw::capture::testing::XServer;

constexpr std::uint32_t kW = 640, kH = 480;

class PrivacyTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto s = XServer::start_xvfb(kW, kH);
    ASSERT_TRUE(s) << s.error().text();
    server_.emplace(std::move(*s));
    mode_ = new_privacy_mode(server_->display());
  }

  bool device_enabled(const std::string& name) {
    auto out = server_->output({"xinput", "list-props", name});
    EXPECT_TRUE(out) << name;
    auto at = out->find("Device Enabled (");
    EXPECT_NE(at, std::string::npos);
    auto colon = out->find(":", at);
    return out->substr(colon + 1, 3).find('1') != std::string::npos;
  }

  // What a plain client reading the root window sees: the screen.
  bool screen_is_black() {
    auto pixels = tw::capture::testing::read_root(server_->display(), 0, 0, kW, kH);
    EXPECT_TRUE(pixels);
    return std::all_of(pixels->begin(), pixels->end(), [](std::uint32_t p) { return p == 0xFF000000u; });
  }

  bool screen_shows_pattern() {
    auto pixels = tw::capture::testing::read_root(server_->display(), 0, 0, kW, kH);
    EXPECT_TRUE(pixels);
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        if ((*pixels)[y * kW + x] != tw::capture::testing::pattern_pixel(int(x), int(y))) return false;
      }
    }
    return true;
  }

  bool local_input_blocked() { return !device_enabled("Xvfb mouse") && !device_enabled("Xvfb keyboard"); }
  bool local_input_open() { return device_enabled("Xvfb mouse") && device_enabled("Xvfb keyboard"); }

  std::optional<XServer> server_;
  std::shared_ptr<PrivacyMode> mode_;
};

TEST_F(PrivacyTest, BlanksTheScreenButNotTheCaptureAndBlocksOnlyLocalInput) {
  auto recorder = InputRecorder::start(server_->display());  // has the focus, under the pattern
  ASSERT_TRUE(recorder);
  auto pattern = PatternWindow::show(server_->display(), 0, 0, kW, kH);
  ASSERT_TRUE(pattern);
  auto injector = new_input_injector(server_->display());
  auto capturer = tw::capture::open_screen_capturer({server_->display()});
  ASSERT_TRUE(capturer) << capturer.error().text();
  ASSERT_TRUE((*capturer)->grab(1s));
  ASSERT_TRUE(screen_shows_pattern());
  ASSERT_TRUE(local_input_open());

  auto guard = mode_->start();
  ASSERT_TRUE(guard) << guard.error().text();
  EXPECT_TRUE(mode_->active());
  EXPECT_TRUE(screen_is_black());
  EXPECT_TRUE(local_input_blocked());

  // The viewer still sees the desktop: the capturer composes the hidden windows.
  auto frame = (*capturer)->grab(1s);
  ASSERT_TRUE(frame) << frame.error().text();
  ASSERT_TRUE(frame->has_value());
  bool exact = true;
  for (std::uint32_t y = 0; y < kH && exact; ++y) {
    for (std::uint32_t x = 0; x < kW && exact; ++x) {
      exact = tw::capture::testing::bgra_at((*frame)->pixels, kW, int(x), int(y)) ==
              tw::capture::testing::pattern_pixel(int(x), int(y));
    }
  }
  EXPECT_TRUE(exact) << "the captured picture is the desktop, not the black screen";

  // And its input still arrives, through the black overlay.
  ASSERT_TRUE(injector->mouse_move(1000, 1000));
  ASSERT_TRUE(injector->key(0x1E, false, true));
  ASSERT_TRUE(injector->key(0x1E, false, false));
  auto press = recorder->next();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->kind, tw::capture::testing::InputRecord::Kind::key_press);

  guard->reset();
  EXPECT_FALSE(mode_->active());
  EXPECT_TRUE(screen_shows_pattern());
  EXPECT_TRUE(local_input_open());
  auto after = (*capturer)->grab(1s);
  ASSERT_TRUE(after && after->has_value()) << "leaving privacy mode gives a fresh picture";
}

TEST_F(PrivacyTest, TwoHoldersEndItOnlyTogether) {
  auto pattern = PatternWindow::show(server_->display(), 0, 0, kW, kH);
  ASSERT_TRUE(pattern);
  auto control = new_privacy_control(mode_);
  ASSERT_TRUE(control->set_privacy(true));
  auto guard = mode_->start();  // the session's own guard
  ASSERT_TRUE(guard);
  ASSERT_TRUE(local_input_blocked());

  ASSERT_TRUE(control->set_privacy(false));
  EXPECT_TRUE(mode_->active());
  EXPECT_TRUE(local_input_blocked()) << "one holder must not unblock input for the other";
  EXPECT_TRUE(screen_is_black());

  guard->reset();
  EXPECT_FALSE(mode_->active());
  EXPECT_TRUE(local_input_open());
  EXPECT_TRUE(screen_shows_pattern());

  // And it can start again afterwards.
  ASSERT_TRUE(control->set_privacy(true));
  EXPECT_TRUE(local_input_blocked());
  ASSERT_TRUE(control->set_privacy(false));
  EXPECT_TRUE(local_input_open());
}

TEST_F(PrivacyTest, AnotherCompositingManagerMakesItUnsupported) {
  auto cm = tw::capture::testing::spawn_client(server_->display(), {"xcompmgr"});
  ASSERT_TRUE(cm) << cm.error().text();
  // Wait until the compositing manager has claimed the screen.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!tw::capture::testing::selection_has_owner(server_->display(), "_NET_WM_CM_S0") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto r = mode_->start();
  tw::capture::testing::stop_process(*cm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not supported on this platform");
  EXPECT_FALSE(mode_->active());
  EXPECT_TRUE(local_input_open());
}

TEST(Privacy, WithoutADisplayItIsUnsupported) {
  ::unsetenv("DISPLAY");
  auto mode = new_privacy_mode();
  auto r = mode->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not supported on this platform");
}

}  // namespace
}  // namespace tw::input
