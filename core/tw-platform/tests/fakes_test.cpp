#include <gtest/gtest.h>

#include "tw/platform/testing/fakes.hpp"

namespace tw::platform::testing {
namespace {

// The stand-in platform runs a host's media path end to end with the real codec.
TEST(FakePlatform, CapturesEncodesAndDecodesItsMovingPattern) {
  // The primary monitor is listed second, so starting on index 1 proves that the choice follows
  // the flag and not the order.
  FakePlatform platform({{"LEFT", 0, -800, 0, 800, 600, false}, {"MAIN", 1, 0, 0, 320, 240, true}});
  auto media = platform.open_host_media();
  ASSERT_TRUE(media) << media.error().text();
  EXPECT_EQ(media->capturer->current_monitor(), 1u);
  EXPECT_EQ(media->input, platform.injector);
  EXPECT_FALSE(media->audio);

  // Frames 0 and 1 have the bar at columns 0-15 and 8-23, which is why their bytes must differ.
  auto f0 = media->capturer->grab(std::chrono::milliseconds(10));
  auto f1 = media->capturer->grab(std::chrono::milliseconds(10));
  ASSERT_TRUE(f0 && f0->has_value() && f1 && f1->has_value());
  EXPECT_NE((*f0)->picture->data, (*f1)->picture->data) << "every grab is a new picture";
  EXPECT_EQ((*f1)->width, 320u);

  ASSERT_TRUE(media->encoder->configure(320, 240, 30, 1'000'000));
  auto units = media->encoder->encode({(*f1)->pixels(), (*f1)->stride, 0}, true);
  // The error may be read only when there is no value; an empty list of units fails with no text.
  ASSERT_TRUE(units && !units->empty()) << (units ? "" : units.error().text());
  auto decoder = platform.open_video_decoder();
  ASSERT_TRUE(decoder);
  auto pictures = (*decoder)->decode(units->front().data, 0);
  ASSERT_TRUE(pictures && pictures->size() == 1u);
  EXPECT_EQ(pictures->front().picture->width, 320u);

  auto bad = media->capturer->select_monitor(5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "capture: no such monitor: 5");
}

TEST(FakePlatform, RecordsWhatSessionsAsk) {
  FakePlatform platform;
  auto media = platform.open_host_media();
  ASSERT_TRUE(media);
  ASSERT_TRUE(media->input->key(0x1E, false, true));
  ASSERT_TRUE(media->input->button(input::MouseButton::left, true));
  ASSERT_TRUE(media->input->button(input::MouseButton::left, false));
  media->input->release_all();
  // The button was already let go, so only the key is left for `release_all` to release.
  EXPECT_EQ(platform.injector->released(), (std::vector<Call>{{"key_up", {0x1E, 0}, {}}}));

  const auto seq = platform.clipboard->sequence_number();
  platform.clipboard->set_by_other_program("theirs");
  EXPECT_NE(platform.clipboard->sequence_number(), seq);

  ASSERT_TRUE(platform.privacy_control()->set_privacy(true));
  auto guard = platform.start_privacy_guard(true);
  // The control lets go while the guard still holds, so privacy must stay active until the guard
  // is reset.
  ASSERT_TRUE(platform.privacy_control()->set_privacy(false));
  EXPECT_TRUE(platform.privacy->active());
  guard.reset();
  EXPECT_FALSE(platform.privacy->active());

  // Read at each opening, so it takes effect although an earlier one succeeded.
  platform.capture_failure = "capture: no monitors";
  auto failed = platform.open_host_media();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "screen capture: capture: no monitors");
}

}  // namespace
}  // namespace tw::platform::testing
