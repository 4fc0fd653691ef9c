// A connection through loss (nftables inside a network namespace made by the test) and through
// delay from the impairment proxy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "quic_scripts.hpp"
#include "tw/impair/udp_proxy.hpp"

namespace tw::transport::testing {
namespace {

int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

/// A network namespace with loopback up and 5 % of outgoing UDP dropped: every 20th datagram, so
/// that a run loses the same share every time and never two sends of one packet in a row.
class LossyNamespace {
public:
  LossyNamespace() : name_("twq" + std::to_string(::getpid())) {
    ok_ = sh("ip netns add " + name_) == 0 && sh("ip -n " + name_ + " link set lo up") == 0 &&
          sh("ip netns exec " + name_ + " nft add table inet imp") == 0 &&
          sh("ip netns exec " + name_ + " nft add chain inet imp out '{ type filter hook output priority 0; }'") == 0 &&
          sh("ip netns exec " + name_ + " nft add rule inet imp out meta l4proto udp numgen inc mod 20 == 0 drop") == 0;
  }
  ~LossyNamespace() { sh("ip netns del " + name_); }
  bool ok() const { return ok_; }

  /// Runs `f` on a thread inside the namespace; sockets it opens stay there.
  template <class F>
  void inside(F f) const {
    std::thread t([&] {
      const int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::setns(fd, CLONE_NEWNET) == 0) f();
      ::close(fd);
    });
    t.join();
  }

private:
  std::string name_;
  bool ok_ = false;
};

TEST(QuicImpaired, SurvivesFivePercentLossAndFiftyMillisecondDelay) {
  LossyNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "network namespaces with nftables need root";

  asio::io_context ioc, proxy_io;
  auto host_key = key_from(0x61), viewer_key = key_from(0x62);
  std::shared_ptr<UdpPacketSocket> host_socket, viewer_socket;
  std::unique_ptr<impair::UdpProxy> proxy;
  ns.inside([&] {
    host_socket = loopback_socket(ioc);
    viewer_socket = loopback_socket(ioc);
    impair::ProxyOptions o;
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.target = *host_socket->local_addr();
    o.to_target.delay = o.to_client.delay = std::chrono::milliseconds(50);
    auto p = impair::UdpProxy::start(proxy_io.get_executor(), o);
    if (p) proxy = std::move(*p);
  });
  ASSERT_TRUE(host_socket && viewer_socket && proxy);
  viewer_socket->set_peer(proxy->listen_address());
  host_socket->set_peer(proxy->target_side_address());
  std::thread proxy_thread([&] {
    auto guard = asio::make_work_guard(proxy_io);
    proxy_io.run();
  });

  auto host =
      QuicEndpoint::create(ioc.get_executor(), host_socket, *server_tls_config(host_key, viewer_key.public_key()));
  auto viewer =
      QuicEndpoint::create(ioc.get_executor(), viewer_socket, *client_tls_config(viewer_key, host_key.public_key()));
  ASSERT_TRUE(host && viewer);

  constexpr std::uint64_t kBulk = 4 << 20;
  bool host_ok = false;
  std::string verdict;
  int datagrams_back = 0;
  ConnectionStats stats;
  auto body = [&]() -> asio::awaitable<void> {
    bool host_done = false;
    auto serve = [&]() -> asio::awaitable<void> {
      auto c = co_await (*host)->accept();
      if (c) {
        host_ok = co_await host_script(*c);
      }
      host_done = true;
    };
    asio::co_spawn(ioc, serve, asio::detached);
    auto conn = co_await (*viewer)->connect();
    CO_ASSERT(conn);
    asio::co_spawn(ioc, count_datagrams(*conn, &datagrams_back), asio::detached);
    verdict = co_await viewer_script(*conn, 30, kBulk, &datagrams_back);
    stats = (*conn)->stats();
    (*conn)->close(0, "viewer left");
    // A lost close is answered again when the host next speaks (its keep-alive at the latest).
    asio::steady_timer t(ioc);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!host_done && std::chrono::steady_clock::now() < deadline) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  run(ioc, body, std::chrono::seconds(300));

  asio::post(proxy_io, [&] {
    proxy->stop();
    proxy_io.stop();
  });
  proxy_thread.join();

  EXPECT_EQ(verdict, "OK " + std::to_string(kBulk));
  EXPECT_TRUE(host_ok) << "the host checked the bytes and saw the viewer leave";
  EXPECT_GT(datagrams_back, 0);
  EXPECT_GT(stats.lost_packets, 0u) << "the loss was seen and recovered from";
  EXPECT_GE(stats.min_rtt, std::chrono::milliseconds(100));
  EXPECT_GT(stats.sent_packets, stats.lost_packets);
}

}  // namespace
}  // namespace tw::transport::testing
