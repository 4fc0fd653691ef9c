// The host's small rules, on explicit instants: rate limits, notices, the password texts.

#include <gtest/gtest.h>

#include "host/rules.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/session/host.hpp"

namespace tw::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HostRules, TokenBucketsLetABurstThroughThenRefill) {
  const auto t = Clock::now();
  TokenBucket input{600, 3000, 600, t};
  int taken = 0;
  // Every take is at the bucket's own starting instant, so nothing refills and only the initial
  // 600 tokens can be spent.
  for (int i = 0; i < 700; ++i) taken += input.take(t);
  EXPECT_EQ(taken, 600) << "a burst in one instant";
  taken = 0;
  // The first take credits 1 ms x 3000 a second = 3 tokens; the other nine see no further time
  // pass and add none.
  for (int i = 0; i < 10; ++i) taken += input.take(t + 1ms);
  EXPECT_EQ(taken, 3) << "3000 a second";
  TokenBucket idle{600, 3000, 600, t};
  taken = 0;
  // Ten idle seconds would earn 30,000 tokens, but the refill stops at 600.
  for (int i = 0; i < 700; ++i) taken += idle.take(t + 10s);
  EXPECT_EQ(taken, 600) << "never more than the capacity";

  TokenBucket chat{10, 5, 10, t};
  taken = 0;
  for (int i = 0; i < 20; ++i) taken += chat.take(t);
  EXPECT_EQ(taken, 10);
  // At 5 a second a token takes 200 ms, so 100 ms earns only half of one. The refused take must
  // not lose that half, or the take at 200 ms would fail too.
  EXPECT_FALSE(chat.take(t + 100ms));
  EXPECT_TRUE(chat.take(t + 200ms));
}

TEST(HostRules, OneNoticePerFeaturePerWholeSecond) {
  FeatureNotices notices;
  const auto t = Clock::now();
  EXPECT_TRUE(notices.due("restart", t));
  EXPECT_FALSE(notices.due("restart", t + 999ms));
  EXPECT_TRUE(notices.due("input", t + 999ms)) << "features are counted apart";
  // The refusal at 999 ms did not restart the second; otherwise this one would be refused as well.
  EXPECT_TRUE(notices.due("restart", t + 1s));
  EXPECT_FALSE(notices.due("restart", t + 1500ms)) << "counted from the last notice";
}

TEST(HostRules, PasswordTextsAndBase64) {
  EXPECT_EQ(auth_error_text(crypto::PakeError::locked(29'500ms)), "too many attempts; locked for 29.5s");
  EXPECT_EQ(auth_error_text(crypto::PakeError::failed()), "authentication failed");
  EXPECT_EQ(auth_error_text(crypto::PakeError::malformed()), "malformed message");
  // Three characters without padding are no whole group of four.
  auto bad = decode_base64("abc");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "protocol: malformed message: bad base64");
  // These bytes split into the six-bit values 62, 63 and 60, so the text needs both + and /, which
  // the URL-safe alphabet replaces, and one padding sign.
  const std::vector<std::uint8_t> bytes{0xFB, 0xFF};
  EXPECT_EQ(encode_base64(bytes), "+/8=");
  EXPECT_EQ(decode_base64("+/8=").value(), bytes);
}

TEST(HostRules, InputEventsReachTheInjectorAndButtonsAboveFourDoNot) {
  platform::testing::RecordingInjector injector;
  const capture::RawMonitor side{"SIDE", 1, 1920, -200, 1280, 1024, false};
  EXPECT_TRUE(apply_input_event(injector, InputEvent{InputEvent::MouseMove{10, 20}}, side));
  EXPECT_TRUE(apply_input_event(injector, InputEvent{InputEvent::MouseMove{30, 40}}, std::nullopt));
  EXPECT_FALSE(apply_input_event(injector, InputEvent{InputEvent::Button{5, true}}, std::nullopt));
  EXPECT_TRUE(apply_input_event(injector, InputEvent{InputEvent::Button{4, true}}, std::nullopt));
  using platform::testing::Call;
  // Each mouse move sets the monitor rectangle first, all zeros when there is no monitor, and
  // passes its coordinates on unshifted. Button 4 sets no rectangle, and the refused button 5
  // leaves no call.
  EXPECT_EQ(injector.calls(), (std::vector<Call>{{"set_monitor_rect", {1920, -200, 1280, 1024}, {}},
                                                 {"mouse_move", {10, 20}, {}},
                                                 {"set_monitor_rect", {0, 0, 0, 0}, {}},
                                                 {"mouse_move", {30, 40}, {}},
                                                 {"button", {4, 1}, {}}}));
}

}  // namespace
}  // namespace tw::session
