// A session by ID whose host runs the X11 platform on a private Xvfb: the viewer's frame sink gets
// the host's screen, and the viewer's keys and clicks reach an X client on the host's display.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"
#include "tw/engine/events.hpp"
#include "tw/platform/platform.hpp"
#include "tw/session/viewer.hpp"
#include "viewing/viewing.hpp"

namespace tw::engine {
namespace {

using control_plane::testing::eventually;
using testing::Pc;
using namespace std::chrono_literals;
namespace xt = tw::capture::testing;

/// The latest picture of each session.
class LatestPicture final : public session::FrameSink {
public:
  void on_frame(const std::string&, const session::ViewerFrame& frame) override {
    // The mutex lets frames be delivered on one thread while the test polls last() on another.
    std::lock_guard lock(mutex_);
    // Copies the picture out of the frame, so it stays usable after the callback returns. Each
    // frame overwrites the one before, and only the newest can be read.
    last_ = *frame.picture;
  }
  void on_end(const std::string&) override {}
  common::Picture last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

private:
  std::mutex mutex_;
  common::Picture last_;
};

// Compares the three low bytes of two packed colours one by one and ignores the top byte. With
// tolerance 12, a channel of 0x80 (128) matches anything from 116 to 140, and one channel outside
// its range is enough to fail.
bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    // The casts to int come before the subtraction because an unsigned difference would wrap round
    // when b's channel is the larger.
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
      return false;
  }
  return true;
}

class ViewingX11Test : public testing::EngineServiceTest {};

TEST_F(ViewingX11Test, TheViewerSeesTheHostsScreenAndItsInputReachesAClientThere) {
  auto server = xt::XServer::start_xvfb(640, 480);
  ASSERT_TRUE(server) << server.error().text();
  constexpr std::uint32_t kColour = 0x2080C0;
  // One flat colour over all 640x480 pixels means that any sampled point of the viewer's picture
  // has the same expected value.
  auto backdrop = xt::PatternWindow::show_solid(server->display(), 0, 0, 640, 480, kColour);
  ASSERT_TRUE(backdrop) << backdrop.error().text();

  const auto alice = sign_in(testing::kAlice);
  const auto bob = sign_in(testing::kBob);
  // Only the host is given the platform bound to the Xvfb display; the viewer below is built with
  // the defaults.
  Pc& host = pc(true, std::nullopt, platform::new_linux_platform({server->display()}));
  attach(host, alice);
  Pc& viewer = pc();
  attach(viewer, bob);
  ASSERT_TRUE(eventually([&] { return host.hosting() && viewer.hosting(); }));
  // Nobody in this test answers a prompt, so confirmation is turned off and the one-time password
  // passed to connect has to be enough.
  ASSERT_TRUE(host.engine->apply_config_patch(*json::parse(R"({"access_mode":"password","require_confirm":false})")));
  auto sink = std::make_shared<LatestPicture>();
  viewer.engine->set_frame_sink(sink);

  ASSERT_TRUE(
      viewer.engine->connect(ConnectArgs{*host.identity().public_id, "full", host.engine->one_time_password()}));
  // Kept outside the polling lambda so that an event seen in one round still counts after that
  // round's event list is gone.
  std::optional<event::SessionStarted> started;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& e : viewer.engine->poll_events()) {
          if (auto* s = std::get_if<event::SessionStarted>(&e.value)) started = *s;
          // Records the reason for a refused connection but does not end the wait, which still
          // runs until a session starts or the 30 s are over.
          if (auto* f = std::get_if<event::ConnectFailed>(&e.value)) ADD_FAILURE() << f->code << ": " << f->message;
        }
        return started.has_value();
      },
      30s));
  EXPECT_EQ(started->width, 640u);
  EXPECT_EQ(started->height, 480u);

  // The host's screen, through its encoder and this PC's decoder.
  ASSERT_TRUE(eventually(
      [&] {
        const auto picture = sink->last();
        // Until a full-size picture has arrived this try fails early, so the pixel lookups below
        // never index a smaller buffer.
        if (picture.width != 640 || picture.height != 480) return false;
        std::vector<std::uint8_t> pixels = picture.data;
        // Samples the centre and a point near the top left corner, so a picture painted only in
        // part does not pass. The tolerance leaves room for colour shifts from encoding and
        // decoding.
        return near(xt::bgra_at(pixels, 640, 320, 240), kColour, 12) &&
               near(xt::bgra_at(pixels, 640, 20, 20), kColour, 12);
      },
      20s))
      << "the picture shows the host's screen";

  // A client on the host's display takes the keyboard; a key and a click from here reach it.
  auto recorder = xt::InputRecorder::start(server->display());
  ASSERT_TRUE(recorder) << recorder.error().text();
  using Input = session::InputEvent;
  // Press and release are separate events, and the order of these four sends is the order in which
  // the records are checked by index below.
  viewer.engine->send_input(started->id, Input{Input::Key{0x1E, false, true}});
  viewer.engine->send_input(started->id, Input{Input::Key{0x1E, false, false}});
  viewer.engine->send_input(started->id, Input{Input::Button{0, true}});
  viewer.engine->send_input(started->id, Input{Input::Button{0, false}});
  std::vector<xt::InputRecord> got;
  // Each try takes records until next() yields none, and got keeps them between tries. The
  // assertion guarantees four entries before got[0] to got[3] are read.
  ASSERT_TRUE(eventually(
      [&] {
        while (auto r = recorder->next(100ms)) got.push_back(*r);
        return got.size() >= 4;
      },
      10s));
  EXPECT_EQ(got[0].kind, xt::InputRecord::Kind::key_press);
  EXPECT_EQ(got[0].keysym, static_cast<unsigned long>('a'));
  EXPECT_EQ(got[1].kind, xt::InputRecord::Kind::key_release);
  EXPECT_EQ(got[2].kind, xt::InputRecord::Kind::button_press);
  // Button 0 in the viewer's input is expected as button 1 on the X side, where numbering starts
  // at 1.
  EXPECT_EQ(got[2].code, 1u);
  EXPECT_EQ(got[3].kind, xt::InputRecord::Kind::button_release);

  // The hosted session ends before the engines stop.
  run(disconnect_viewer(viewer.engine, started->id));
  // The host's session list is polled because the disconnect was made on the viewer's side. The X
  // server is a local of this test, so the session should be over before the body returns.
  EXPECT_TRUE(eventually([&] { return host.engine->host_sessions().get().empty(); }, 20s));
}

}  // namespace
}  // namespace tw::engine
