/*
 * Runs the real Linux platform against a private Xvfb server, so no desktop is needed and the
 * user's own display is not touched. One test follows a picture from the screen through the
 * encoder and back out of the decoder; the other checks who holds privacy mode by asking the X
 * server instead of the platform.
 */
#include <gtest/gtest.h>

#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/platform/platform.hpp"

namespace tw::platform {
namespace {

using namespace std::chrono_literals;

TEST(LinuxPlatformX11, HostMediaCapturesAndEncodesTheScreen) {
  auto server = tw::capture::testing::XServer::start_xvfb(640, 480);
  ASSERT_TRUE(server) << server.error().text();
  auto pattern = tw::capture::testing::PatternWindow::show(server->display(), 0, 0, 640, 480);
  ASSERT_TRUE(pattern);
  auto platform = new_linux_platform({server->display()});

  // Opened twice to tell what is made per session from what is shared: the capturers must differ,
  // the injector must be the same object.
  auto a = platform->open_host_media();
  auto b = platform->open_host_media();
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  EXPECT_NE(a->capturer, b->capturer);
  EXPECT_EQ(a->input, b->input) << "every session shares one injector";
  EXPECT_EQ(a->clipboard, platform->platform_clipboard());
  EXPECT_EQ(a->capturer->monitors().size(), 1u);

  auto frame = a->capturer->grab(1s);
  ASSERT_TRUE(frame && frame->has_value());
  const auto& f = **frame;
  // The host's pictures come as NV12, which the encoder takes without a conversion.
  EXPECT_EQ(f.format, common::PixelFormat::nv12);
  ASSERT_TRUE(a->encoder->configure(f.width, f.height, 30, 2'000'000));
  auto units = a->encoder->encode({f.pixels(), f.stride, 0, f.format, f.height, f.picture}, false);
  ASSERT_TRUE(units && units->size() == 1u);
  // The first picture has to be a keyframe, because a new decoder has no earlier picture to build
  // on.
  EXPECT_TRUE(units->front().keyframe);
  auto decoder = platform->open_video_decoder();
  ASSERT_TRUE(decoder);
  auto pictures = (*decoder)->decode(units->front().data, 0);
  ASSERT_TRUE(pictures && pictures->size() == 1u);
  EXPECT_EQ(pictures->front().picture->width, 640u);
}

TEST(LinuxPlatformX11, GuardsAndTheSharedControlHoldPrivacyTogether) {
  auto server = tw::capture::testing::XServer::start_xvfb(320, 240);
  ASSERT_TRUE(server);
  auto platform = new_linux_platform({server->display()});
  auto control = platform->privacy_control();
  ASSERT_TRUE(control->set_privacy(true));
  EXPECT_EQ(platform->start_privacy_guard(false), nullptr) << "even while privacy mode is on";
  auto guard = platform->start_privacy_guard(true);
  ASSERT_NE(guard, nullptr);
  ASSERT_TRUE(control->set_privacy(false));
  // This selection belongs to the compositing manager of screen 0, so its having an owner shows
  // from outside that privacy mode is on.
  EXPECT_TRUE(tw::capture::testing::selection_has_owner(server->display(), "_NET_WM_CM_S0"))
      << "the session's guard still holds privacy mode";
  // The control let go earlier, so dropping the guard ends the last hold and the selection must
  // lose its owner.
  guard.reset();
  EXPECT_FALSE(tw::capture::testing::selection_has_owner(server->display(), "_NET_WM_CM_S0"));
}

}  // namespace
}  // namespace tw::platform
