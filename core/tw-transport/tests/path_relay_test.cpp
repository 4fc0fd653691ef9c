// Path managers in real time against the stand-in relay: over UDP with failover, and over TCP
// with TLS verified against a test authority.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "live_peers.hpp"
#include "tw/relay/relay.hpp"
#include "tw/test_authority/test_authority.hpp"

namespace tw::transport::testing {
namespace {

// Runs relay servers and path managers in one process over loopback, each group on its own runner,
// and checks which relay and transport the managers settle on. Direct paths are disabled in the
// options built here, so a relay is the only way through, and each call makes a fresh identity.
// Tests steer the server with switches such as silence, blocked UDP or hang-up, then poll path
// status, events and server counters until the change shows. Some tests also replace the manager's
// clock to skip its long delays, while retry pauses still pass in real time.
PathOptions relay_only(proto::Role role, std::optional<RelayTarget> initial, std::vector<RelayTarget> relays = {}) {
  PathOptions o;
  o.role = role;
  o.identity = std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
  o.allow_direct = false;
  o.initial_relay = std::move(initial);
  o.relays = std::move(relays);
  return o;
}

// A relay server with its own runner. Without `tcp` it gets no certificate and target() offers UDP
// only; with it, the certificate comes from an authority made for this instance, so two hosts
// don't trust each other's.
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
    // The server is stopped before its runner is finished, because its work runs on that runner's
    // io context.
    server->stop();
    runner.finish();
  }
  // Describes this relay to a client. `host` is the name the certificate is checked against, not
  // an address to look up: the connection goes to the server's endpoint either way. `roots` is
  // either PEM text to trust or the marker "use-authority", which stands for this host's own
  // authority.
  RelayTarget target(const std::string& host = "relay.test", const std::string& roots = "use-authority") const {
    RelayTarget t;
    t.udp = server->udp_endpoint();
    t.token = {'t', 'o', 'k'};
    // A port of 0 means the server has no TCP listener, so `tcp` stays unset.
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
  // Both peers start on the first relay and share the same list, so a failover takes them to the
  // same second relay and they can meet again there.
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
  })) <<
      [&] {
        // Builds the full event list only if the assertion fails, since the streamed message isn't
        // evaluated otherwise.
        std::string all;
        for (const auto& e : viewer.events_copy()) all += e.line() + "\n";
        return all;
      }();
  std::ostringstream from;
  from << a.server->udp_endpoint();
  EXPECT_TRUE(viewer.has_event("relay failover from=" + from.str()));
  EXPECT_TRUE(carries(viewer, host, quic(0x42, 500)));
  // Shows that the second relay really forwarded the packet, beyond what the path status claims.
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
  // The status holds a UDP endpoint even for a TCP path, so the TCP address and port are converted
  // for the comparison.
  EXPECT_EQ(status.remote, UdpEndpoint(relay.server->tcp_endpoint().address(), relay.server->tcp_endpoint().port()));
  EXPECT_TRUE(carries(viewer, host, quic(0x40, 1200)));
  EXPECT_TRUE(carries(host, viewer, quic(0x55, 64)));
}

TEST(PathRelay, TcpRelayRefusesUntrustedOrMisnamedCertificates) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  // Issued for the same host name, so in the first case only the trust check can fail. The second
  // case keeps the right authority and changes only the name.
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
    // Waits for any TCP relay event first, then checks which one it was, so a wrong reason fails
    // at once with the actual line instead of timing out.
    ASSERT_TRUE(eventually([&] { return viewer.has_event("tcp relay: "); })) << c.what;
    EXPECT_TRUE(viewer.has_event("tcp relay: certificate verify failed"))
        << c.what << ": " << viewer.events_copy().back().line();
    EXPECT_FALSE(viewer.manager->path_status().over_tcp) << c.what;
  }
}

TEST(PathRelay, TcpHelloTooLargeForItsLengthIsNeverSent) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  auto target = relay.target();
  // The other fields of the hello take 18 bytes: 18 + 65,518 = 65,536, one more than the 65,535
  // that 16 bits can hold.
  target.token.assign(65518, 'x');  // a hello of 65,536 bytes
  Runner peers;
  Peer viewer(peers.io, relay_only(proto::Role::viewer, target));
  ASSERT_TRUE(eventually([&] { return viewer.has_event("tcp relay: "); }));
  EXPECT_EQ(viewer.events_copy().back().line(), "tcp relay: token too large");
  EXPECT_EQ(relay.server->counters().hellos, 0u);
  // The connection is opened before the hello is refused, so each retry shows up as one more TCP
  // connection while the hello count stays at 0.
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
  // A second connection has to be seen before over_tcp is checked again, because the status could
  // still be true from the first one.
  ASSERT_TRUE(eventually([&] { return relay.server->counters().tcp_connections >= 2; }));
  EXPECT_TRUE(eventually([&] { return viewer.manager->path_status().over_tcp; }));
}

/// The path task's first round has run: the virtual clock may move from here.
bool first_round_done(Peer& peer) {
  auto& p = PathAccess::of(*peer.manager);
  // The path task changes this state on the runner's side, so it is read under the manager's
  // mutex.
  std::lock_guard lock(p.mutex);
  return p.state.relay && p.state.relay->first_attempt.has_value();
}

TEST(PathRelay, TcpConnectionClosedAfterTheHelloEndsWithEarlyEofAndIsRetriedASecondLater) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  relay.server->set_tcp_hang_up(true);
  Runner peers;
  auto clock = std::make_shared<ManualClock>();
  auto o = relay_only(proto::Role::viewer, relay.target());
  o.clock = clock;
  Peer viewer(peers.io, o);
  ASSERT_TRUE(eventually([&] { return first_round_done(viewer); }));
  clock->advance(2100ms);  // UDP unregistered for 2 s: the relay over TCP starts
  // Keeps only the TCP relay events, so that front() is the first outcome of a TCP attempt
  // whatever else was logged.
  const auto tcp_events = [&] {
    std::vector<std::string> lines;
    for (const auto& e : viewer.events_copy()) {
      if (e.kind == PathEvent::Kind::tcp_relay) lines.push_back(e.line());
    }
    return lines;
  };
  ASSERT_TRUE(eventually([&] { return !tcp_events().empty(); }));
  // Real time, not the manual clock: that clock isn't moved again, yet the retry still comes.
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_EQ(tcp_events().front(), "tcp relay: early eof");
  ASSERT_TRUE(eventually([&] { return relay.server->counters().hellos >= 2; })) << "the task tries again";
  // The allowance of 100 ms is there because `ended` is taken only once polling has noticed the
  // event, a little after the pause began.
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 900ms) << "after a pause of 1 s";
  EXPECT_EQ(tcp_events().front(), "tcp relay: early eof");
  EXPECT_FALSE(viewer.manager->path_status().over_tcp);
}

/// A TCP forwarder to `upstream` that holds its first connection unanswered until `release`, so
/// the client's attempt waits in its TLS handshake meanwhile. Later connections are counted and
/// closed.
class HeldProxy {
public:
  // Listens on a loopback port picked by the kernel and accepts on its own thread. A failed setup
  // is reported with ADD_FAILURE because the fatal ASSERT macros can't be used in a constructor.
  explicit HeldProxy(const ip::tcp::endpoint& upstream) : upstream_(upstream) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // No port was set, so bind picks one and getsockname writes it back into `a`, from which the
    // endpoint is built.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "proxy: " << std::strerror(errno);
    }
    endpoint = ip::tcp::endpoint(ip::make_address("127.0.0.1"), ntohs(a.sin_port));
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown of the listener makes the blocked accept fail, which ends the
        // thread.
        if (fd < 0) return;  // shut down
        if (++accepted == 1) {
          client_ = fd;
        } else {
          ::close(fd);
        }
      }
    });
  }
  ~HeldProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    // Teardown goes in steps: join the acceptor so `client_` can't change any more, shut both
    // sockets down to wake the pumps from recv, join them, and only then close. Closing earlier
    // could let a descriptor number be reused while a thread still reads from it.
    acceptor_.join();
    for (int fd : {client_.load(), server_}) {
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : {listener_, client_.load(), server_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  /// Connects the held connection to the upstream and forwards both ways from now on.
  void release() {
    server_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_.port());
    if (::connect(server_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "proxy upstream: " << std::strerror(errno);
      return;
    }
    pumps_.emplace_back(copy, client_.load(), server_);
    pumps_.emplace_back(copy, server_, client_.load());
  }

  ip::tcp::endpoint endpoint;
  std::atomic<int> accepted{0};

private:
  static void copy(int from, int to) {
    std::array<char, 4096> buf{};
    for (;;) {
      const auto n = ::recv(from, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // kill the test process. After the loop only the sending side is shut down, which passes the
      // end of stream on while the opposite direction keeps flowing.
      if (::send(to, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  ip::tcp::endpoint upstream_;
  int listener_ = -1;
  // Atomic because the acceptor thread stores it while the test's thread reads it. `server_` is
  // set and read only on the test's thread; the pumps get both descriptors by value.
  std::atomic<int> client_{-1};
  int server_ = -1;
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
};

TEST(PathRelay, TcpAttemptThatOutlivesAFailoverEndsWithRelayChangedAndIsNotRetried) {
  RelayHost a(true);
  a.server->set_udp_blocked(true);
  HeldProxy proxy(a.server->tcp_endpoint());
  Runner peers;
  Endpoint b_udp(peers.io);  // never answers
  RelayTarget first = a.target();
  // Only the address changes. The host name stays "relay.test", so the handshake through the proxy
  // still passes the certificate check.
  first.tcp->address = proxy.endpoint;
  RelayTarget second = relay_at(b_udp.address());
  second.tcp = TcpRelayTarget{"relay.test", ip::tcp::endpoint(ip::make_address("127.0.0.1"), 9), first.tcp->tls};
  auto clock = std::make_shared<ManualClock>();
  auto o = relay_only(proto::Role::viewer, first, {first, second});
  o.clock = clock;
  Peer viewer(peers.io, o);
  ASSERT_TRUE(eventually([&] { return first_round_done(viewer); }));
  clock->advance(2100ms);
  // The attempt must be waiting at the proxy before the clock moves on, or it would not outlive
  // the failover. The two advances add up to 7.1 s, just past the 7 s limit.
  ASSERT_TRUE(eventually([&] { return proxy.accepted == 1; })) << "the relay over TCP connects";
  clock->advance(5000ms);  // 7 s without an answer: the next relay takes over
  ASSERT_TRUE(eventually([&] { return viewer.manager->relay_generation() == 1; }));
  proxy.release();  // the handshake completes for a relay that is no longer current
  ASSERT_TRUE(eventually([&] { return viewer.has_event("tcp relay: "); }));
  EXPECT_TRUE(viewer.has_event("tcp relay: relay changed")) << viewer.events_copy().back().line();
  EXPECT_EQ(a.server->counters().hellos, 0u) << "no hello for the old relay";
  // Expects the wait to run out. It lasts 1.5 s of real time, longer than the 1 s retry pause, so
  // a task that was still retrying would have connected again by then.
  EXPECT_FALSE(eventually([&] { return proxy.accepted > 1; }, 1500ms)) << "the old relay's task ended";
}

TEST(PathRelay, StopEndsTheTcpRelayTaskAndClosesItsConnection) {
  RelayHost relay(true);
  relay.server->set_udp_blocked(true);
  auto peers = std::make_unique<Runner>();
  auto viewer = std::make_unique<Peer>(peers->io, relay_only(proto::Role::viewer, relay.target()));
  ASSERT_TRUE(eventually([&] { return viewer->manager->path_status().over_tcp; }));
  viewer->stop();
  // Gives the runner 3 s to run out of work while the viewer object still exists, so it is stop()
  // that has to end the tasks, not the destructor.
  EXPECT_TRUE(peers->finish(std::chrono::seconds(3))) << "a path task outlived stop()";
  // Taken after the runner has finished, so a ping sent before the stop can't be mistaken for a
  // later one.
  const auto pings = relay.server->counters().pings;
  std::this_thread::sleep_for(700ms);  // longer than the ping interval: nothing may arrive
  EXPECT_EQ(relay.server->counters().pings, pings);
}

}  // namespace
}  // namespace tw::transport::testing
