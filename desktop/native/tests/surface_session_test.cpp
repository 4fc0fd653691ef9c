// A live session shown and controlled through the surface: a host session (made-up desktop, the
// real H.264 encoder) and a viewer session over loopback QUIC; the viewer's pictures go to the
// surface as its frame sink and appear on the screen, and XTest input on the surface reaches the
// host's injector.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <deque>
#include <future>
#include <thread>

#include "surface_test_support.hpp"
#include "tw/control_plane/ticket_issuer.hpp"
#include "tw/platform/testing/fakes.hpp"
#include "tw/session/host.hpp"
#include "tw/transport/testing/quic_pair.hpp"

namespace tw::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testing;

const std::string kSession = "6c1d2e3f-4a5b-4c6d-8e7f-8091a2b3c4d5";

/// Hands every picture on to the surface and keeps the last few, to compare with the screen.
class TeeSink final : public session::FrameSink {
public:
  explicit TeeSink(std::shared_ptr<SurfaceState> surface) : surface_(std::move(surface)) {}
  void on_frame(const std::string& id, const session::ViewerFrame& frame) override {
    {
      std::lock_guard lock(mutex_);
      recent_.push_back(*frame.picture);
      if (recent_.size() > 16) recent_.pop_front();
    }
    surface_->on_frame(id, frame);
  }
  void on_end(const std::string& id) override { surface_->on_end(id); }
  std::deque<common::Picture> recent() {
    std::lock_guard lock(mutex_);
    return recent_;
  }

private:
  std::shared_ptr<SurfaceState> surface_;
  std::mutex mutex_;
  std::deque<common::Picture> recent_;
};

/// The engine's table with one session.
class OneSession final : public session::ViewerSessions {
public:
  Result<std::shared_ptr<session::ViewerSession>> viewer_session(std::string_view id) override {
    std::lock_guard lock(mutex_);
    if (id != kSession || !session_) return fail("no such session");
    return session_;
  }
  void set(std::shared_ptr<session::ViewerSession> s) {
    std::lock_guard lock(mutex_);
    session_ = std::move(s);
  }

private:
  std::mutex mutex_;
  std::shared_ptr<session::ViewerSession> session_;
};

/// A host and a viewer session on an I/O thread of their own.
class Sessions {
public:
  ~Sessions() {
    if (viewer) {
      auto leave = asio::co_spawn(io_, session::viewer_leave(viewer), asio::use_future);
      leave.wait_for(5s);
    }
    viewer.reset();
    // The host session's threads post to this executor until it has ended: it must end before
    // the executor goes.
    if (host_ended_.valid()) host_ended_.wait_for(60s);
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  bool start(std::shared_ptr<session::FrameSink> sink) {
    auto started = asio::co_spawn(io_, run(std::move(sink)), asio::use_future);
    return started.get();
  }

  platform::testing::FakePlatform platform;
  std::shared_ptr<session::ViewerSession> viewer;

private:
  asio::awaitable<bool> run(std::shared_ptr<session::FrameSink> sink) {
    pair_ =
        transport::testing::make_pair(io_, host_key_, viewer_key_, viewer_key_.public_key(), host_key_.public_key());
    auto conns = co_await transport::testing::connect(*pair_);
    if (!conns.first || !conns.second) co_return false;
    auto config = session::default_host_config(kSession, proto::device_fingerprint(host_key_.public_key()), cp_.keys());
    auto media = platform.open_host_media();
    if (!media) co_return false;
    host_ended_ =
        asio::co_spawn(io_, session::host_session(std::move(config), conns.first, std::move(*media)), asio::use_future);

    auto [frame_tx, frames] = async::make_channel<session::ViewerFrame>(session::kFrameChannelSize);
    auto [event_tx, events] = async::make_channel<session::SessionEvent>(session::kEventChannelSize);
    events_ = std::move(events);
    session::ViewerConfig vc;
    vc.ticket = cp_.issue(control_plane::TicketIssuer::claims_for(kSession, viewer_key_.public_key(),
                                                                  host_key_.public_key(), "surface-test"));
    vc.session_id = kSession;
    auto starting = session::ViewerSession::start(conns.second, vc, codec::open_h264_decoder().value(),
                                                  std::move(frame_tx), std::move(event_tx));
    auto started = co_await std::move(starting);
    if (!started) {
      ADD_FAILURE() << started.error().text();
      co_return false;
    }
    viewer = *started;
    asio::co_spawn(io_, session::forward_frames(std::move(frames), std::move(sink), kSession), asio::detached);
    co_return true;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_{[this] { io_.run(); }};
  std::future<std::expected<session::HostSessionOutcome, session::SessionError>> host_ended_;
  crypto::SigningKey host_key_ = transport::testing::key_from(3);
  crypto::SigningKey viewer_key_ = transport::testing::key_from(4);
  control_plane::TicketIssuer cp_ = control_plane::TicketIssuer::generate();
  std::unique_ptr<transport::testing::Pair> pair_;
  async::Receiver<session::SessionEvent> events_;
};

// Whether the screen over the surface at (x, y) shows `picture` pixel for pixel.
bool screen_shows(int x, int y, const common::Picture& picture) {
  const int w = int(picture.width), h = int(picture.height);
  Shot shot(x, y, w, h);
  for (int py = 0; py < h; py += 7)
    for (int px = 0; px < w; px += 5) {
      const auto* p = &picture.data[(std::size_t(py) * w + px) * 4];
      if (shot.at(x + px, y + py) != ((std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0])) return false;
    }
  return true;
}

TEST(SurfaceSession, ALiveSessionIsShownAndControlledThroughTheSurface) {
  SurfaceRig rig;
  auto table = std::make_shared<OneSession>();
  auto tee = std::make_shared<TeeSink>(rig.surface);
  Sessions sessions;
  // The surface's input path keeps the table past `sessions`: the session goes with its executor.
  struct Release {
    OneSession& table;
    ~Release() { table.set(nullptr); }
  } release{*table};
  ASSERT_TRUE(sessions.start(tee));
  table->set(sessions.viewer);
  rig.forward_input_to(viewer_sessions_input(table));

  // The made-up desktop is 640x360: shown 1:1, the screen holds one of the decoded pictures.
  rig.place(kSession, 30, 20, 640, 360, 1, false);
  ASSERT_TRUE(pump_until(
      [&] {
        settle();
        for (const auto& p : tee->recent())
          if (screen_shows(30, 20, p)) return true;
        return false;
      },
      20s))
      << "the screen never showed a decoded picture";

  // Input on the surface reaches the host's injector in order.
  FakeInput input(XEnvironment::server().display());
  input.move_to(30 + 100, 20 + 50);
  input.click(1);
  input.key(30, true);
  input.key(30, false);
  input.click(4);
  const auto at = *picture_position({0, 0, 640, 360}, 100, 50);
  const std::vector<platform::testing::Call> want{{"button", {0, 1}, {}},
                                                  {"button", {0, 0}, {}},
                                                  {"key", {0x1E, 0, 1}, {}},
                                                  {"key", {0x1E, 0, 0}, {}},
                                                  {"wheel", {0, 120}, {}}};
  std::vector<platform::testing::Call> got;
  bool moved = false;
  ASSERT_TRUE(pump_until(
      [&] {
        got.clear();
        moved = false;
        for (const auto& c : sessions.platform.injector->calls()) {
          if (c.op == "mouse_move") moved = moved || c.args == std::vector<std::int64_t>{at.x, at.y};
          else if (c.op != "set_monitor_rect") got.push_back(c);
        }
        return got.size() >= want.size() && moved;
      },
      10s));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(moved) << "the pointer never reached " << at.x << "," << at.y;
}

}  // namespace
}  // namespace tw::shell
