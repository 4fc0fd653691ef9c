// Path managers in real time against the stand-in relay: over UDP with failover, and over TCP
// with TLS verified against a test authority.
#include <gtest/gtest.h>

#include "live_peers.hpp"
#include "tw/relay/relay.hpp"
#include "tw/test_authority/test_authority.hpp"

namespace tw::transport::testing {
namespace {

PathOptions relay_only(proto::Role role, std::optional<RelayTarget> initial, std::vector<RelayTarget> relays = {}) {
  PathOptions o;
  o.role = role;
  o.identity = std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
  o.allow_direct = false;
  o.initial_relay = std::move(initial);
  o.relays = std::move(relays);
  return o;
}

struct RelayHost {
  explicit RelayHost(bool tcp = false, std::vector<std::string> tokens = {}) {
    relay::RelayConfig c;
    c.tokens = std::move(tokens);
    if (tcp) {
      authority = *test_authority::make_test_authority({"relay.test"}, {"127.0.0.1"});
      c.cert_pem = authority.cert_pem;
      c.key_pem = authority.key_pem;
    }
    server = *relay::RelayServer::start(runner.io.get_executor(), c);
  }
  ~RelayHost() {
    server->stop();
    runner.finish();
  }
  RelayTarget target(const std::string& host = "relay.test", const std::string& roots = "use-authority") const {
    RelayTarget t;
    t.udp = server->udp_endpoint();
    t.token = {'t', 'o', 'k'};
    if (server->tcp_endpoint().port() != 0) {
      t.tcp = TcpRelayTarget{host, server->tcp_endpoint(),
                             *RelayTlsConfig::make(roots == "use-authority" ? authority.ca_pem : roots)};
    }
    return t;
  }
  Runner runner;
  test_authority::TestAuthority authority;
  std::shared_ptr<relay::RelayServer> server;
};

TEST(PathRelay, UdpRelayCarriesQuicAndFailsOverWhenItFallsSilent) {
  RelayHost a, b;
  Runner peers;
  const std::vector<RelayTarget> all{a.target(), b.target()};
  Peer viewer(peers.io, relay_only(proto::Role::viewer, all[0], all));
  Peer host(peers.io, relay_only(proto::Role::host, all[0], all));
  ASSERT_TRUE(eventually([&] { return viewer.manager->path_status().category == PathCategory::relay; }));
  EXPECT_EQ(viewer.manager->path_status().remote, a.server->udp_endpoint());
  EXPECT_TRUE(carries(viewer, host, quic(0x40, 1200)));
  EXPECT_TRUE(carries(host, viewer, quic(0xC1, 300)));

  a.server->set_silent(true);
  ASSERT_TRUE(eventually([&] {
    return viewer.manager->path_status().remote == b.server->udp_endpoint() &&
           host.manager->path_status().remote == b.server->udp_endpoint();
  })) << [&] {
    std::string all;
    for (const auto& e : viewer.events_copy()) all += e.line() + "\n";
    return all;
  }();
  std::ostringstream from;
  from << a.server->udp_endpoint();
  EXPECT_TRUE(viewer.has_event("relay failover from=" + from.str()));
  EXPECT_TRUE(carries(viewer, host, quic(0x42, 500)));
  EXPECT_GE(b.server->counters().forwarded, 1u);
}

TEST(PathRelay, TcpRelayWithVerifiedTlsCarriesQuicWhenUdpIsBlocked) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  Runner peers;
  Peer viewer(peers.io, relay_only(proto::Role::viewer, relay.target()));
  Peer host(peers.io, relay_only(proto::Role::host, relay.target()));
  ASSERT_TRUE(eventually([&] {
    return viewer.manager->path_status().over_tcp && host.manager->path_status().over_tcp;
  })) << (viewer.events_copy().empty() ? "" : viewer.events_copy().back().line());
  const auto status = viewer.manager->path_status();
  EXPECT_EQ(status.category, PathCategory::relay);
  EXPECT_EQ(status.remote, UdpEndpoint(relay.server->tcp_endpoint().address(), relay.server->tcp_endpoint().port()));
  EXPECT_TRUE(carries(viewer, host, quic(0x40, 1200)));
  EXPECT_TRUE(carries(host, viewer, quic(0x55, 64)));
}

TEST(PathRelay, TcpRelayRefusesUntrustedOrMisnamedCertificates) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  const auto other = *test_authority::make_test_authority({"relay.test"}, {});
  struct Case {
    const char* what;
    RelayTarget target;
  };
  const Case cases[] = {
      {"signed by an authority the client does not trust", relay.target("relay.test", other.ca_pem)},
      {"trusted authority, another host name", relay.target("other.test")},
  };
  for (const auto& c : cases) {
    Runner peers;
    Peer viewer(peers.io, relay_only(proto::Role::viewer, c.target));
    ASSERT_TRUE(eventually([&] { return viewer.has_event("tcp relay: "); })) << c.what;
    EXPECT_TRUE(viewer.has_event("tcp relay: certificate verify failed")) << c.what << ": "
                                                                          << viewer.events_copy().back().line();
    EXPECT_FALSE(viewer.manager->path_status().over_tcp) << c.what;
  }
}

TEST(PathRelay, TcpHelloTooLargeForItsLengthIsNeverSent) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  auto target = relay.target();
  target.token.assign(65518, 'x');  // a hello of 65,536 bytes
  Runner peers;
  Peer viewer(peers.io, relay_only(proto::Role::viewer, target));
  ASSERT_TRUE(eventually([&] { return viewer.has_event("tcp relay: "); }));
  EXPECT_EQ(viewer.events_copy().back().line(), "tcp relay: token too large");
  EXPECT_EQ(relay.server->counters().hellos, 0u);
  ASSERT_TRUE(eventually([&] { return relay.server->counters().tcp_connections >= 2; })) << "retried after 1 s";
  EXPECT_FALSE(viewer.manager->path_status().over_tcp);
}

TEST(PathRelay, RelayStatusOverTcpEndsTheConnectionAndItReconnects) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  Runner peers;
  Peer viewer(peers.io, relay_only(proto::Role::viewer, relay.target()));
  ASSERT_TRUE(eventually([&] { return viewer.manager->path_status().over_tcp; }));
  relay.server->fail_tcp_peers(7);
  ASSERT_TRUE(eventually([&] { return viewer.has_event("tcp relay: relay error 7"); }));
  ASSERT_TRUE(eventually([&] { return relay.server->counters().tcp_connections >= 2; }));
  EXPECT_TRUE(eventually([&] { return viewer.manager->path_status().over_tcp; }));
}

TEST(PathRelay, StopEndsTheTcpRelayTaskAndClosesItsConnection) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  auto peers = std::make_unique<Runner>();
  auto viewer = std::make_unique<Peer>(peers->io, relay_only(proto::Role::viewer, relay.target()));
  ASSERT_TRUE(eventually([&] { return viewer->manager->path_status().over_tcp; }));
  viewer->stop();
  EXPECT_TRUE(peers->finish(std::chrono::seconds(3))) << "a path task outlived stop()";
  const auto pings = relay.server->counters().pings;
  std::this_thread::sleep_for(700ms);  // longer than the ping interval: nothing may arrive
  EXPECT_EQ(relay.server->counters().pings, pings);
}

}  // namespace
}  // namespace tw::transport::testing
