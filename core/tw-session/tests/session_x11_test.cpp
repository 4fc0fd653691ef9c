// A whole session over loopback with the real screen capture of a private Xvfb, the real H.264
// encoder and decoder.

#include "session_fixture.hpp"

#include "tw/capture/testing/x_clients.hpp"
#include "tw/capture/testing/x_server.hpp"

namespace tw::session {
namespace {

using namespace testing;

constexpr std::uint32_t kW = 320, kH = 240;
constexpr std::uint32_t kGreen = 0x00FF00, kBlue = 0x0000FF;

/// The centre pixel of a decoded picture as 0xRRGGBB, each channel rounded to 0 or 0xFF.
std::uint32_t centre(const ViewerFrame& f) {
  const auto& p = *f.picture;
  const std::size_t at = ((p.height / 2) * p.width + p.width / 2) * 4;
  const auto level = [](std::uint8_t v) -> std::uint32_t { return v >= 128 ? 0xFF : 0; };
  return level(p.data[at + 2]) << 16 | level(p.data[at + 1]) << 8 | level(p.data[at]);
}

// A change less than one frame interval after another, followed by stillness, still reaches
// the viewer: each trial turns the screen green and a few milliseconds later blue, and the viewer
// ends up seeing blue, not the green that the still screen's refresh would keep repeating.
TEST(SessionOnX, TheLastChangeOnScreenReachesTheViewer) {
  auto server = capture::testing::XServer::start_xvfb(kW, kH);
  ASSERT_TRUE(server) << server.error().text();
  auto window = capture::testing::PatternWindow::show_solid(server->display(), 0, 0, kW, kH, 0);
  ASSERT_TRUE(window) << window.error().text();
  auto platform = platform::new_linux_platform({server->display(), nullptr});
  World w;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto conns = co_await w.connect();
    auto media = platform->open_host_media();
    CO_ASSERT(media);
    auto outcome = std::make_shared<bool>(false);
    auto host = host_session(w.host_config(), conns.first, std::move(*media));
    asio::co_spawn(w.io, std::move(host), [outcome](std::exception_ptr e, auto) {
      EXPECT_FALSE(e);
      *outcome = true;
    });
    ViewerEnds ends;
    auto viewer =
        co_await ViewerSession::start(conns.second, w.viewer_config(), decoder(), ends.frame_tx, ends.event_tx);
    CO_ASSERT(viewer);
    ends.frame_tx.reset();
    ends.event_tx.reset();

    const auto next_colour = [&ends]() -> asio::awaitable<std::optional<std::uint32_t>> {
      auto recv = ends.frames.recv();
      auto f = co_await async::with_timeout(std::move(recv), 3000ms);
      if (!f || !*f) co_return std::nullopt;
      co_return centre(**f);
    };
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE(trial);
      window->fill(kGreen);
      co_await sleep(3ms);
      window->fill(kBlue);
      // Two seconds hold four refreshes of a still screen: time enough for any stale picture.
      const auto until = std::chrono::steady_clock::now() + 2s;
      std::optional<std::uint32_t> seen;
      while (seen != kBlue && std::chrono::steady_clock::now() < until) {
        seen = co_await next_colour();
        CO_ASSERT(seen);
      }
      EXPECT_EQ(seen, kBlue) << std::hex << "the viewer was left at " << seen.value_or(0);
      window->fill(0);
      co_await sleep(100ms);
    }
    co_await viewer_leave(*viewer);
    const auto ended = [outcome] { return *outcome; };
    const bool finished = co_await eventually(ended);
    EXPECT_TRUE(finished);
  });
}

}  // namespace
}  // namespace tw::session
