// The session harness once more in the sanitizer build: a host and a viewer that exchange a few
// frames, a chat line, some input and a file question, then both end cleanly. Faults of lifetime
// in the harness and in what it drives show here as a sanitizer report and a failed exit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "harness_process.hpp"
#include "tw/capture/testing/x_server.hpp"

namespace tw::e2e {
namespace {

TEST(HarnessSmoke, HostAndViewerExchangeFramesAndEndCleanly) {
  auto x = capture::testing::XServer::start_xvfb(640, 480);
  ASSERT_TRUE(x) << x.error().text();
  char tmpl[] = "/tmp/tw-smoke-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string data = (dir / "data").string();
  const std::string host_address = "127.0.0.1:" + std::to_string(free_udp_port());
  const std::string viewer_address = "127.0.0.1:" + std::to_string(free_udp_port());

  Child host({TW_HARNESS_PATH, "host", "--data", data, "--display", x->display(), "--listen", host_address, "--peer",
              viewer_address, "--animate"});
  ASSERT_TRUE(host.wait_prefix("ready", 60s)) << host.transcript();
  Child viewer(
      {TW_HARNESS_PATH, "viewer", "--data", data, "--bind", viewer_address, "--peer", host_address, "--frames"});
  auto started =
      viewer.wait_for([](const std::string& l) { return l.starts_with("started") || l.starts_with("failed"); }, 60s);
  ASSERT_TRUE(started && started->starts_with("started 640x480")) << viewer.transcript();
  int frames = 0;
  EXPECT_TRUE(viewer.wait_for([&](const std::string& l) { return l.starts_with("frame ") && ++frames == 5; }, 60s))
      << viewer.transcript();

  viewer.send("chat hello host");
  EXPECT_TRUE(host.wait_prefix("chat hello host", 30s)) << host.transcript();
  host.send("chat hello viewer");
  EXPECT_TRUE(viewer.wait_prefix("chat hello viewer", 30s)) << viewer.transcript();
  viewer.send("move 100 200");
  viewer.send("key 30 0 down");
  viewer.send("key 30 0 up");
  viewer.send("stat " + data);
  EXPECT_TRUE(viewer.wait_prefix("file " + data, 30s)) << viewer.transcript();

  viewer.send("leave");
  EXPECT_EQ(viewer.wait_exit(30s), 0) << viewer.transcript();
  EXPECT_TRUE(host.wait_prefix("session ended viewer left", 30s)) << host.transcript();
  host.send("quit");
  EXPECT_EQ(host.wait_exit(30s), 0) << host.transcript();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::e2e
