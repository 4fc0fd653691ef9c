// Relay endpoints from session records, the millisecond rule, the probe cache's ages, and probes of
// real relays over loopback (the stand-in relay, and a slow one answering from the test).
#include "paths/relays.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "tw/common/testing/run_until_done.hpp"
#include "tw/proto/relayframe.hpp"
#include "tw/relay/relay.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using namespace std::chrono_literals;

TEST(RelayEndpoints, UsableRelaysInTheServicesOrder) {
  const RelayInfo relays[] = {
      {"a", "eu", "127.0.0.2", 3478, 443, "tok-a"},
      {"v6", "us", "::1", 3478, 443, "tok-v6"},            // IPv6 literal: skipped
      {"gone", "us", "relay..invalid", 3478, 0, "tok-g"},  // cannot resolve: skipped
      {"b", "ap", "localhost", 5000, 0, ""},               // a name; no TCP port; empty token
  };
  const auto endpoints = relay_endpoints(relays);
  // Two of the four relays are dropped without failing the call, and the rest keep their order.
  // This has to be an ASSERT because the lines below index both entries.
  ASSERT_EQ(endpoints.size(), 2u);

  EXPECT_EQ(endpoints[0].udp, ip::udp::endpoint(ip::make_address("127.0.0.2"), 3478));
  EXPECT_EQ(endpoints[0].token, (std::vector<std::uint8_t>{'t', 'o', 'k', '-', 'a'}));
  ASSERT_TRUE(endpoints[0].tcp);
  EXPECT_EQ(endpoints[0].tcp->host, "127.0.0.2");  // the name the relay's certificate must carry
  EXPECT_EQ(endpoints[0].tcp->address, ip::tcp::endpoint(ip::make_address("127.0.0.2"), 443));
  EXPECT_NE(endpoints[0].tcp->tls, nullptr);

  // The name "localhost" is resolved here to its IPv4 address, and the listed port 5000 is kept.
  EXPECT_EQ(endpoints[1].udp, ip::udp::endpoint(ip::make_address("127.0.0.1"), 5000));
  EXPECT_TRUE(endpoints[1].token.empty());
  // A TCP port of 0 means that the relay offers no TCP, so the endpoint carries none.
  EXPECT_FALSE(endpoints[1].tcp);

  EXPECT_FALSE(relay_endpoint(relays[1]));
  EXPECT_TRUE(relay_endpoints({}).empty());
}

TEST(RelayRtt, WholeMillisecondsAtLeastOne) {
  const struct {
    std::chrono::nanoseconds rtt;
    // Parts of a millisecond are cut off, not rounded, so 35.9 ms gives 35. A result of 0 is
    // raised to 1, as for 999,999 ns.
    std::uint32_t ms;
  } cases[] = {{0ns, 1}, {999'999ns, 1}, {1ms, 1}, {35'900us, 35}, {40ms, 40}, {1500ms, 1500}};
  for (const auto& c : cases) EXPECT_EQ(relay_rtt_ms(c.rtt), c.ms) << c.rtt.count() << " ns";
}

TEST(RelayRttCache, FreshForThreeMinutesThenOnlyTheFallback) {
  auto clock = std::make_shared<ManualClock>();
  RelayRttCache cache(clock);
  EXPECT_FALSE(cache.fresh());
  EXPECT_TRUE(cache.fallback().empty());

  cache.store({{"eu-1", 12}});
  // At 179.999 seconds the map is still fresh, and the next millisecond makes exactly 180, which
  // is already too old.
  clock->advance(179s + 999ms);
  EXPECT_EQ(cache.fresh(), (RelayRttMap{{"eu-1", 12}}));
  clock->advance(1ms);
  EXPECT_FALSE(cache.fresh());
  EXPECT_EQ(cache.fallback(), (RelayRttMap{{"eu-1", 12}})) << "an old map is still the fallback";

  cache.store({});  // a probe in which nobody answered replaces it too
  // A stored empty map is fresh like any other, so the optional has a value here, unlike before
  // the first store.
  EXPECT_EQ(cache.fresh(), RelayRttMap{});
  EXPECT_TRUE(cache.fallback().empty());
}

/// An io_context on a thread of its own, for the relays.
struct Runner {
  // The thread is declared last, so the context and its guard exist before run() starts; the guard
  // keeps run() from returning while there is no work.
  Runner() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Runner() {
    guard.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
};

/// A relay that answers each probe only after `delay`.
class SlowRelay {
public:
  // Port 0 lets the system pick a free port, which port() reads back. The socket is bound before
  // the constructor returns, so a probe that arrives before the thread first reads waits in the
  // socket's buffer.
  explicit SlowRelay(std::chrono::milliseconds delay)
      : socket_(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)), delay_(delay) {
    thread_ = std::thread([this] {
      std::array<std::uint8_t, 64> buf{};
      // A blocking receive would not notice stop_, and the join in the destructor could then wait
      // forever.
      socket_.non_blocking(true);
      while (!stop_) {
        ip::udp::endpoint from;
        boost::system::error_code ec;
        const auto n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) {
          // An error here is usually just that no datagram is waiting; the short sleep keeps the
          // loop from spinning.
          std::this_thread::sleep_for(1ms);
          continue;
        }
        if (n != 9 || buf[0] != proto::kRelayProbe) continue;
        // The thread sleeps before it reads the next datagram, so probes are answered one after
        // another and later ones may wait longer than delay_, never less.
        std::this_thread::sleep_for(delay_);
        // Only the type byte changes; the other eight bytes go back as they came.
        buf[0] = proto::kRelayProbeReply;
        socket_.send_to(asio::buffer(buf.data(), 9), from, 0, ec);
      }
    });
  }
  ~SlowRelay() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
  asio::io_context io_;
  ip::udp::socket socket_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RelayListProbe, MapsTheRelaysThatAnswered) {
  // Declared first and so destroyed last, which keeps the context running until the relays on it
  // have been stopped.
  Runner relays;
  auto fast = *relay::RelayServer::start(relays.io.get_executor(), {});
  auto silent = *relay::RelayServer::start(relays.io.get_executor(), {});
  silent->set_silent(true);
  SlowRelay slow(60ms);
  // The two entries for "twice" lead to different relays, the fast one and then the one that waits
  // 60 ms, so the measured time tells which entry was kept.
  const RelayEntry list[] = {
      {"fast", "eu", "127.0.0.1", fast->udp_endpoint().port()},
      {"silent", "eu", "127.0.0.1", silent->udp_endpoint().port()},
      {"v6", "us", "::1", fast->udp_endpoint().port()},
      {"gone", "us", "relay..invalid", 3478},
      {"twice", "eu", "localhost", fast->udp_endpoint().port()},
      {"twice", "ap", "127.0.0.1", slow.port()},  // the later entry of an id counts
  };
  asio::io_context io;
  const auto map = tw::io::testing::run_until_done(io, probe_relay_list(list));
  ASSERT_EQ(map.size(), 2u) << "silent, IPv6-only and unresolvable relays are absent";
  ASSERT_TRUE(map.contains("fast"));
  EXPECT_LT(map.at("fast"), 60u);
  ASSERT_TRUE(map.contains("twice"));
  // At least 60 ms can only have come from the slow relay, the later entry.
  EXPECT_GE(map.at("twice"), 60u);
  fast->stop();
  silent->stop();
}

TEST(RelayListProbe, AnEmptyListMeasuresNothing) {
  // Nothing else runs on this context, so the probe must finish by itself with no relay to wait
  // for.
  asio::io_context io;
  EXPECT_TRUE(tw::io::testing::run_until_done(io, probe_relay_list({})).empty());
}

}  // namespace
}  // namespace tw::engine
