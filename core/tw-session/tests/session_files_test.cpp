// File transfer on a session's further streams, both real sides over loopback.

#include "session_fixture.hpp"

#include <filesystem>
#include <fstream>

#include "tw/files/client.hpp"
#include "tw/files/server.hpp"

namespace tw::session {
namespace {

using namespace testing;

// File transfer on the session's further streams.

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/tw-session-files-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Session, FileStreamsAreServedUnderThePermissionAndAtMostFourAtOnce) {
  World w;
  FakePlatform platform;
  TempDir dir;
  std::ofstream(dir.path / "hello.txt") << "hello";
  auto server = std::make_shared<files::ServerConfig>();
  server->data_dir = (dir.path / "data").string();
  run(w.io, [&]() -> asio::awaitable<void> {
    {
      auto config = w.host_config();
      config.files = server;
      auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
      CO_ASSERT(r->viewer);
      auto conn = files_connection(r->viewer_conn);
      auto got = co_await files::remote_stat(*conn, (dir.path / "hello.txt").string());
      CO_ASSERT(got);
      EXPECT_EQ(got->size, 5u);

      // Four exchanges that wait for their request hold every place; a fifth stream is reset.
      std::vector<transport::BiStream> held;
      const std::uint8_t partial[2] = {0, 0};
      for (int i = 0; i < 4; ++i) {
        auto s = co_await r->viewer_conn->open_bi();
        CO_ASSERT(s);
        co_await s->send->write_all(partial);
        held.push_back(std::move(*s));
      }
      co_await sleep(100ms);
      auto refused = co_await files::remote_stat(*conn, (dir.path / "hello.txt").string());
      CO_ASSERT(!refused);
      EXPECT_EQ(refused.error().kind(), files::FilesError::Kind::io) << files::files_error_text(refused.error());
      held.clear();
      co_await leave(*r);
    }
    {
      auto config = w.host_config();
      config.files = server;
      config.permissions.files = false;
      auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
      CO_ASSERT(r->viewer);
      auto conn = files_connection(r->viewer_conn);
      auto got = co_await files::remote_roots(*conn);
      CO_ASSERT(!got);
      EXPECT_EQ(got.error().text(), "file access was not granted for this session");
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::Denied{"files"}}));
      co_await leave(*r);
    }
  });
}

// A file request refused while the loop is busy and its event queue full still gets its notice.
TEST(Session, AFilesRefusalIsNotLostWhileTheLoopIsBusy) {
  World w;
  FakePlatform platform;
  TempDir dir;
  auto server = std::make_shared<files::ServerConfig>();
  server->data_dir = (dir.path / "data").string();
  auto privacy = std::make_shared<GatedPrivacy>();
  auto time = std::make_shared<async::VirtualTime>();
  auto config = w.host_config();
  config.files = server;
  config.permissions.files = false;
  config.privacy = privacy;
  config.time = time;
  run(w.io, [&]() -> asio::awaitable<void> {
    auto r = co_await start_pair(w, platform, std::move(config), w.viewer_config());
    CO_ASSERT(r->viewer);
    // A request that has begun and waits for its rest, then a whole one: once the second is
    // refused, the loop has taken both streams.
    auto held = co_await r->viewer_conn->open_bi();
    CO_ASSERT(held);
    const std::uint8_t partial[2] = {0, 0};
    {
      const bool written = static_cast<bool>(co_await held->send->write_all(partial));
      CO_ASSERT(written);
    }
    auto conn = files_connection(r->viewer_conn);
    {
      auto got = co_await files::remote_roots(*conn);
      CO_ASSERT(!got);
    }
    {
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::Denied{"files"}}));
    }

    // The loop waits on privacy mode while requests fill its queue.
    {
      auto msg = ViewerMsg{ViewerMsg::SetPrivacy{true}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    const auto entered = [&privacy] { return !privacy->calls().empty(); };
    {
      const bool awaited = co_await eventually(entered);
      CO_ASSERT(awaited);
    }
    for (int i = 0; i < 400; ++i) {
      auto msg = ViewerMsg{ViewerMsg::RequestKeyframe{}};
      auto sent = send(*r, std::move(msg));
      co_await std::move(sent);
    }
    const auto backlog = [&r] { return r->host_conn->stats().unread_bytes > 0; };
    {
      const bool awaited = co_await eventually(backlog);
      CO_ASSERT(awaited);
    }
    // The held request ends unfinished: refused, and the host ends its side.
    {
      co_await held->send->finish();
      (void)co_await held->recv->read_to_end(4096);
    }
    time->advance(1s);  // past the one-notice-a-second limit
    privacy->open();
    {
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::PrivacyChanged{true}}));
    }
    // It comes whenever the loop gets to it; nothing else is answered meanwhile.
    {
      auto e = co_await next_event(*r);
      EXPECT_EQ(e, (SessionEvent{SessionEvent::Denied{"files"}}));
    }
    co_await leave(*r);
  });
}

}  // namespace
}  // namespace tw::session
