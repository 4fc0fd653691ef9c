// A brokered session's path across network namespaces: each PC behind a NAT router of its own, both
// routers joined by an "internet" namespace where the service, two relays and a STUN server
// (coturn) run. The direct path through the STUN-mapped addresses, the relay over UDP when the
// routers cannot reach each other, the relay over TCP with TLS when UDP is blocked, and failover
// to the second relay when the first falls silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/detached.hpp>

#include "cp_fixture.hpp"
#include "path_peers.hpp"
#include "tw/nat/stun.hpp"
#include "tw/relay/relay.hpp"
#include "tw/test_authority/test_authority.hpp"

namespace tw::engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using control_plane::testing::eventually;
using testing::in_netns;
using testing::kAlice;
using testing::kBob;
using testing::kPassword;
using testing::PathPeer;
using testing::run_program;
using transport::PathCategory;

constexpr const char* kServiceAddress = "198.18.0.1";  // the service, STUN and the first relay
constexpr const char* kSecondRelay = "198.18.0.2";
constexpr const char* kViewerNat = "198.18.1.2";  // the viewer's router, outside
constexpr const char* kHostNat = "198.18.2.2";

/// The five namespaces and their links.
class Network {
public:
  // The process id in the names keeps parallel runs apart. A failed build is recorded in ok
  // instead of thrown, so the destructor still runs and removes the namespaces that were made.
  Network() {
    const std::string id = std::to_string(::getpid());
    inet = "twni" + id;
    viewer_nat = "twnv" + id;
    host_nat = "twnh" + id;
    viewer = "twpv" + id;
    host = "twph" + id;
    ok = build(id);
  }
  // Results are ignored, since after a failed build some of these names may not exist. Deleting a
  // namespace also removes its veth ends, and with them their peers in the other namespaces.
  ~Network() {
    for (const auto& ns : {viewer, host, viewer_nat, host_nat, inet}) run_program({"ip", "netns", "del", ns});
  }
  /// Runs `nft` with `rule` inside `ns`.
  static bool nft(const std::string& ns, const std::string& rule) {
    // The rule is passed as a single argument with no shell in between, so its braces and
    // semicolons need no quoting.
    return run_program({"ip", "netns", "exec", ns, "nft", rule}) == 0;
  }

  bool ok = false;
  std::string inet, viewer_nat, host_nat, viewer, host;

private:
  // The commands are first collected into one list and then run in order, so the namespaces exist
  // before links are put into them.
  bool build(const std::string& id) {
    std::vector<std::vector<std::string>> steps = {
        {"ip", "netns", "add", inet},
        {"ip", "netns", "add", viewer_nat},
        {"ip", "netns", "add", host_nat},
        {"ip", "netns", "add", viewer},
        {"ip", "netns", "add", host},
        // The internet's own addresses, for the service, STUN and the relays.
        {"ip", "-n", inet, "addr", "add", "198.18.0.1/32", "dev", "lo"},
        {"ip", "-n", inet, "addr", "add", "198.18.0.2/32", "dev", "lo"},
        {"ip", "-n", inet, "link", "set", "lo", "up"},
        {"ip", "netns", "exec", inet, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
    };
    const auto router = [&](const std::string& nat, const std::string& pc, const std::string& tag,
                            const std::string& outer, const std::string& lan) {
      const std::string wan = "w" + tag + id, up = "u" + tag + id, in = "l" + tag + id, pc_if = "p" + tag + id;
      // The order matters: a link must exist before it gets an address, it must be up before a
      // default route can use it, and an nft table must exist before its chains and a chain before
      // its rules.
      const std::vector<std::vector<std::string>> more = {
          {"ip", "link", "add", wan, "netns", nat, "type", "veth", "peer", "name", up, "netns", inet},
          {"ip", "-n", inet, "addr", "add", "198.18." + outer + ".1/24", "dev", up},
          {"ip", "-n", nat, "addr", "add", "198.18." + outer + ".2/24", "dev", wan},
          {"ip", "link", "add", in, "netns", nat, "type", "veth", "peer", "name", pc_if, "netns", pc},
          {"ip", "-n", nat, "addr", "add", "10." + lan + ".0.1/24", "dev", in},
          {"ip", "-n", pc, "addr", "add", "10." + lan + ".0.2/24", "dev", pc_if},
          {"ip", "-n", inet, "link", "set", up, "up"},
          {"ip", "-n", nat, "link", "set", wan, "up"},
          {"ip", "-n", nat, "link", "set", in, "up"},
          {"ip", "-n", pc, "link", "set", pc_if, "up"},
          {"ip", "-n", pc, "link", "set", "lo", "up"},
          {"ip", "-n", nat, "route", "add", "default", "via", "198.18." + outer + ".1"},
          {"ip", "-n", pc, "route", "add", "default", "via", "10." + lan + ".0.1"},
          {"ip", "netns", "exec", nat, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
          {"ip", "netns", "exec", nat, "nft", "add table ip nat"},
          {"ip", "netns", "exec", nat, "nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"},
          {"ip", "netns", "exec", nat, "nft", "add rule ip nat post oifname " + wan + " masquerade"},
          // UDP that no flow from inside expects goes to the PC, port unchanged (a home router's
          // "exposed host"): the mapping and the filtering do not depend on the remote end, so a
          // peer's first probe may arrive before this side's own.
          {"ip", "netns", "exec", nat, "nft", "add chain ip nat pre { type nat hook prerouting priority -100 ; }"},
          {"ip", "netns", "exec", nat, "nft",
           "add rule ip nat pre iifname " + wan + " meta l4proto udp dnat to 10." + lan + ".0.2"},
      };
      steps.insert(steps.end(), more.begin(), more.end());
    };
    router(viewer_nat, viewer, "v", "1", "1");
    router(host_nat, host, "h", "2", "2");
    // Stops at the first failing command, since later ones depend on earlier ones.
    for (const auto& s : steps) {
      if (run_program(s) != 0) return false;
    }
    return true;
  }
};

/// coturn answering Binding requests inside a namespace.
class Stun {
public:
  // Starts the server as a child process and then probes it until it answers, because a successful
  // spawn does not mean that it is listening yet. The outcome is left in ready for the caller to
  // check.
  Stun(const std::string& ns, const std::string& address, std::uint16_t port) {
    std::vector<std::string> args{"ip",
                                  "netns",
                                  "exec",
                                  ns,
                                  "turnserver",
                                  "-n",
                                  "--stun-only",
                                  "--listening-ip=" + address,
                                  "--listening-port=" + std::to_string(port),
                                  "--no-cli",
                                  "--no-tls",
                                  "--no-dtls",
                                  "--log-file=stdout",
                                  "--simple-log"};
    // argv points into the strings of args, so args must not change from here until the spawn. The
    // null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error both go to /dev/null, so the log that coturn is told to
    // write to stdout stays out of the test output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp looks ip up in PATH and reports failure through its return value. ip netns exec
    // replaces itself with the command it runs, so pid_ is the server's own process and can be
    // signalled directly.
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const ip::udp::endpoint server(ip::make_address(address), port);
    // Makes at most 50 attempts and ends at the first answer; with no child process it makes none
    // and ready stays false.
    for (int i = 0; i < 50 && pid_ > 0 && !ready; ++i) {
      // The probe's socket is opened inside the namespace, because the server's address exists
      // only there. Failing to enter the namespace counts as no answer. io.run() returns once the
      // coroutine is done, so found is final when it is read and the locals that the coroutine
      // refers to are still alive.
      ready = in_netns(ns, [&] {
                boost::asio::io_context io;
                ip::udp::socket socket(io, ip::udp::endpoint(ip::address_v4::any(), 0));
                std::vector<nat::Endpoint> found;
                auto ask = nat::gather_stun_candidate(
                    socket, std::span(&server, 1), found,
                    nat::StunTiming{std::chrono::milliseconds(50), std::chrono::milliseconds(100)});
                boost::asio::co_spawn(io, std::move(ask), boost::asio::detached);
                io.run();
                return !found.empty();
              }).value_or(false);
    }
  }
  ~Stun() {
    // waitpid reaps the child after the signal, so no zombie is left and the server is gone before
    // the namespace is deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready = false;

private:
  // Stays -1 when there is no child. The check for a positive value matters because kill with -1
  // would signal each process it is allowed to.
  pid_t pid_ = -1;
};

/// Relays on a thread of their own, their sockets in the internet namespace.
struct Relays {
  Relays() : guard(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  // The thread has to be alive while the servers stop, and joined before io is destroyed.
  ~Relays() {
    for (auto& r : servers) r->stop();
    guard.reset();
    io.stop();
    thread.join();
  }
  // A socket belongs to the namespace it was created in. Starting the server through in_netns is
  // therefore enough, even though the thread that runs io stays outside.
  RelayInfo start(const std::string& ns, const std::string& id, const std::string& address,
                  const test_authority::TestAuthority& authority) {
    relay::RelayConfig c;
    // Port 0 lets the system choose, so the real UDP and TCP ports are read back from the running
    // server for the RelayInfo below.
    c.udp = ip::udp::endpoint(ip::make_address(address), 0);
    c.tcp = ip::tcp::endpoint(ip::make_address(address), 0);
    c.cert_pem = authority.cert_pem;
    c.key_pem = authority.key_pem;
    auto server = in_netns(ns, [&] { return relay::RelayServer::start(io.get_executor(), c); });
    EXPECT_TRUE(server && *server);
    // An ASSERT cannot be used in a function that returns a value, so the failure is recorded by
    // the EXPECT and an empty RelayInfo goes back.
    if (!server || !*server) return {};
    servers.push_back(**server);
    return RelayInfo{
        id, "test", address, (**server)->udp_endpoint().port(), (**server)->tcp_endpoint().port(), "token-" + id};
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  std::thread thread;
  std::vector<std::shared_ptr<relay::RelayServer>> servers;
};

class PathNetns : public testing::CpServiceTest {
protected:
  void SetUp() override {
    // Skipping returns from SetUp before anything is built, so TearDown then meets only null
    // pointers.
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    net = std::make_unique<Network>();
    ASSERT_TRUE(net->ok) << "could not build the namespaces";
    // Both relay addresses are named in the certificate, because the two relays share it and the
    // peers connect to them by address.
    auto made = test_authority::make_test_authority({}, {kServiceAddress, kSecondRelay});
    ASSERT_TRUE(made);
    authority = *made;
    relays = std::make_unique<Relays>();
    // r1 is started first and so becomes servers[0], the one that the failover test silences. Both
    // must run before the service is configured, since their ports are known only then.
    first = relays->start(net->inet, "r1", kServiceAddress, authority);
    second = relays->start(net->inet, "r2", kSecondRelay, authority);
    stun = std::make_unique<Stun>(net->inet, kServiceAddress, 3478);
    ASSERT_TRUE(stun->ready) << "coturn did not answer";

    auto config = two_accounts();
    config.host = kServiceAddress;
    config.relays = {first, second};
    config.stun = {std::string(kServiceAddress) + ":3478"};
    // The service has to be started in the internet namespace, as kServiceAddress is assigned only
    // there.
    auto started = in_netns(net->inet, [&] { return control_plane::Service::start(config); });
    ASSERT_TRUE(started && *started) << (started && !*started ? started->error().text() : "");
    service = std::move(**started);

    // Each PC lives in its own namespace behind its router, so its traffic to the service already
    // passes through NAT.
    viewer = std::make_unique<PathPeer>(service->base_url(), authority.ca_pem, kAlice, kPassword, net->viewer);
    host = std::make_unique<PathPeer>(service->base_url(), authority.ca_pem, kBob, kPassword, net->host);
    ASSERT_TRUE(viewer->ok && host->ok);
  }

  // Runs after a skipped or failed SetUp as well, hence the check on service. The peers go first
  // because they use the service, STUN and the relays, and the namespaces go last because the
  // others have sockets or a process in them.
  void TearDown() override {
    viewer.reset();
    host.reset();
    if (service) service->stop();
    service.reset();
    stun.reset();
    relays.reset();
    net.reset();
  }

  /// Opens the path at both ends and checks that the connection carries data both ways.
  void open(testing::Opened& v, testing::Opened& h) {
    // The results come back through v and h because ASSERT needs a function returning void. A
    // failed ASSERT leaves only this helper, so callers check HasFatalFailure before they use v or
    // h.
    auto b = broker(*viewer, *host);
    session_id = b.session_id;
    std::tie(v, h) = open_both(*viewer, *host, b);
    ASSERT_TRUE(v) << v.error().text << "\n" << viewer->events->all();
    ASSERT_TRUE(h) << h.error().text << "\n" << host->events->all();
    EXPECT_TRUE(carries(*viewer, *v->connection, *host, *h->connection));
    EXPECT_TRUE(carries(*host, *h->connection, *viewer, *v->connection));
  }

  /// Both ends' active path is `category`, the viewer's towards `remote`.
  bool both_on(testing::Opened& v, testing::Opened& h, PathCategory category, const std::string& remote) {
    // Polls for up to 10 s, since the active path can still change after the connection is up.
    // remote is tested before it is read because it may be empty, and only its address is
    // compared, so the port does not matter.
    return eventually(
        [&] {
          const auto vs = v->transport->path_status();
          return vs.category == category && h->transport->path_status().category == category && vs.remote &&
                 vs.remote->address() == ip::make_address(remote);
        },
        10s);
  }

  // This member hides the function of the same name in testing, so the calls inside have to be
  // qualified.
  void release(testing::Opened& v, testing::Opened& h) {
    testing::release(*viewer, v);
    testing::release(*host, h);
  }

  std::unique_ptr<Network> net;
  test_authority::TestAuthority authority;
  std::unique_ptr<Relays> relays;
  RelayInfo first, second;
  std::unique_ptr<Stun> stun;
  // Kept by open so that a test can later ask the service which path was reported.
  std::string session_id;
  std::unique_ptr<PathPeer> viewer, host;
};

TEST_F(PathNetns, DirectPathThroughTheStunMappedAddresses) {
  testing::Opened v, h;
  open(v, h);
  if (HasFatalFailure()) return;
  // Each end offered its router's outside address as STUN saw it, beside its own.
  const auto offers = [](const transport::TransportSession& t, const char* address) {
    for (const auto& c : t.local_candidates()) {
      if (c.address() == ip::make_address(address)) return true;
    }
    return false;
  };
  EXPECT_TRUE(offers(*v->transport, kViewerNat) && offers(*v->transport, "10.1.0.2"));
  EXPECT_TRUE(offers(*h->transport, kHostNat));
  EXPECT_TRUE(both_on(v, h, PathCategory::direct, kHostNat)) << viewer->events->all();
  EXPECT_TRUE(eventually([&] { return service->session(session_id)->path == "p2p"; }));
  release(v, h);
}

TEST_F(PathNetns, RelayOverUdpWhenTheRoutersCannotReachEachOther) {
  ASSERT_TRUE(Network::nft(net->inet, "add table inet tw"));
  ASSERT_TRUE(
      Network::nft(net->inet, "add chain inet tw passing { type filter hook forward priority 0 ; policy drop ; }"));
  testing::Opened v, h;
  open(v, h);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(both_on(v, h, PathCategory::relay, kServiceAddress)) << viewer->events->all();
  EXPECT_FALSE(v->transport->path_status().over_tcp);
  EXPECT_TRUE(eventually([&] { return service->session(session_id)->path == "relay"; }));
  release(v, h);
}

TEST_F(PathNetns, RelayOverTcpWithTlsWhenUdpIsBlocked) {
  // With one relay on offer, the address and port expected below can only be those of r1.
  service->set_relays(std::vector<RelayInfo>{first});
  ASSERT_TRUE(Network::nft(net->inet, "add table inet tw"));
  // Two hooks are needed: input covers UDP to STUN and the relays, forward covers UDP between the
  // PCs. Neither chain sets a policy, so the default of accept lets TCP through.
  ASSERT_TRUE(Network::nft(net->inet, "add chain inet tw inbound { type filter hook input priority 0 ; }"));
  ASSERT_TRUE(Network::nft(net->inet, "add chain inet tw passing { type filter hook forward priority 0 ; }"));
  ASSERT_TRUE(Network::nft(net->inet, "add rule inet tw inbound meta l4proto udp drop"));
  ASSERT_TRUE(Network::nft(net->inet, "add rule inet tw passing meta l4proto udp drop"));
  testing::Opened v, h;
  open(v, h);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(both_on(v, h, PathCategory::relay, kServiceAddress)) << viewer->events->all();
  EXPECT_TRUE(v->transport->path_status().over_tcp && h->transport->path_status().over_tcp);
  // The port tells the two transports of the relay apart, since both use the same address.
  EXPECT_EQ(v->transport->path_status().remote->port(), first.tcp_port);
  release(v, h);
}

TEST_F(PathNetns, FailoverToTheSecondRelayWhenTheFirstFallsSilent) {
  // Direct paths are closed before the session opens and stay closed, so after r1 falls silent the
  // ends can only move to the other relay and not to each other.
  ASSERT_TRUE(Network::nft(net->inet, "add table inet tw"));
  ASSERT_TRUE(
      Network::nft(net->inet, "add chain inet tw passing { type filter hook forward priority 0 ; policy drop ; }"));
  testing::Opened v, h;
  open(v, h);
  if (HasFatalFailure()) return;
  // An ASSERT, because silencing r1 would prove nothing unless both ends were using it.
  ASSERT_TRUE(both_on(v, h, PathCategory::relay, kServiceAddress)) << viewer->events->all();

  relays->servers[0]->set_silent(true);
  EXPECT_TRUE(both_on(v, h, PathCategory::relay, kSecondRelay)) << viewer->events->all();
  EXPECT_TRUE(viewer->events->has("relay failover"));
  EXPECT_TRUE(carries(*viewer, *v->connection, *host, *h->connection)) << "the same connection goes on";
  release(v, h);
}

}  // namespace
}  // namespace tw::engine
