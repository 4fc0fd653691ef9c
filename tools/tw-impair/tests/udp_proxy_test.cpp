#include "tw/impair/udp_proxy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace tw::impair {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// A client and a target socket around a proxy; the proxy runs on its own thread.
class Proxy : public ::testing::Test {
protected:
  asio::io_context proxy_io, io;
  udp::socket client{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  udp::socket target{io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<UdpProxy> proxy;
  std::thread runner;

  void start(Impairment up, Impairment down = {}) {
    ProxyOptions o;
    o.listen = udp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.target = target.local_endpoint();
    o.to_target = up;
    o.to_client = down;
    auto p = UdpProxy::start(proxy_io.get_executor(), o);
    ASSERT_TRUE(p);
    proxy = std::move(*p);
    runner = std::thread([this] {
      auto guard = asio::make_work_guard(proxy_io);
      proxy_io.run();
    });
  }
  void TearDown() override {
    if (proxy)
      asio::post(proxy_io, [this] {
        proxy->stop();
        proxy_io.stop();
      });
    if (runner.joinable()) runner.join();
  }

  // Sends `count` numbered datagrams and returns the numbers that arrive, in order: it receives
  // until every datagram the proxy did not drop has arrived (the deadline is only for failures).
  std::chrono::steady_clock::duration last_arrival{};

  std::vector<int> exchange(int count, std::size_t size = 100) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      std::vector<std::uint8_t> d(size, 0);
      std::memcpy(d.data(), &i, sizeof i);
      client.send_to(asio::buffer(d), proxy->listen_address());
    }
    std::vector<int> got;
    target.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::uint8_t> buf(65536);
    const auto all_in = [&] {
      const auto c = proxy->to_target();
      return c.received == static_cast<std::uint64_t>(count) && c.dropped + got.size() >= c.received;
    };
    while (!all_in() && std::chrono::steady_clock::now() < deadline) {
      udp::endpoint from;
      boost::system::error_code ec;
      const auto n = target.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      EXPECT_EQ(from, proxy->target_side_address());
      int i = 0;
      if (n >= sizeof i) std::memcpy(&i, buf.data(), sizeof i);
      got.push_back(i);
      last_arrival = std::chrono::steady_clock::now() - t0;
    }
    return got;
  }
};

TEST_F(Proxy, ForwardsBothWaysWithDelay) {
  Impairment slow;
  slow.delay = 30ms;
  start(slow, slow);
  const auto t0 = std::chrono::steady_clock::now();
  const std::uint8_t ping[] = {1, 2, 3};
  client.send_to(asio::buffer(ping), proxy->listen_address());
  std::uint8_t buf[16];
  udp::endpoint from;
  ASSERT_EQ(target.receive_from(asio::buffer(buf), from), 3u);
  target.send_to(asio::buffer(ping), from);
  ASSERT_EQ(client.receive_from(asio::buffer(buf), from), 3u);
  EXPECT_EQ(from, proxy->listen_address());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms) << "30 ms each way";
}

TEST_F(Proxy, LossDropsAboutTheChosenFraction) {
  Impairment lossy;
  lossy.loss = 0.3;
  start(lossy);
  const auto got = exchange(300);
  // The proxy's own decisions, each of which the target saw.
  const auto c = proxy->to_target();
  ASSERT_EQ(c.received, 300u);
  EXPECT_EQ(got.size(), c.forwarded);
  EXPECT_EQ(c.dropped + c.forwarded, c.received);
  const double fraction = static_cast<double>(c.dropped) / static_cast<double>(c.received);
  EXPECT_GT(fraction, 0.2);
  EXPECT_LT(fraction, 0.4);
}

TEST_F(Proxy, ReorderingLetsLaterDatagramsOvertake) {
  Impairment shuffle;
  shuffle.reorder = 0.2;
  shuffle.reorder_extra = 20ms;
  start(shuffle);
  const auto got = exchange(200);
  EXPECT_EQ(got.size(), 200u);
  EXPECT_FALSE(std::is_sorted(got.begin(), got.end()));
}

TEST_F(Proxy, RateSpreadsABurst) {
  Impairment narrow;
  narrow.rate = 8'000'000;  // 1 MB/s: 100 datagrams of 1000 bytes take 100 ms
  start(narrow);
  const auto got = exchange(100, 1000);
  EXPECT_EQ(got.size(), 100u);
  // The link takes a millisecond per datagram from the moment the first one reached the proxy,
  // which is after the first was sent: a lower bound that a loaded machine can only exceed.
  EXPECT_GE(last_arrival, 100ms) << "the last datagram waits for those before it";
}

}  // namespace
}  // namespace tw::impair
