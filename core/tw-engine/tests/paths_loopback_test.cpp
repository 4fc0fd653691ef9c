// A brokered session's path between two PCs on loopback, with the stand-in service and relays: the
// LAN path, the relay path when direct packets are dropped, relays renewed by the ready poll, and
// the failures of the set-up and the candidate exchange with their texts.
#include <gtest/gtest.h>

#include "cp_fixture.hpp"
#include "path_peers.hpp"
#include "tw/relay/relay.hpp"

namespace tw::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using control_plane::MessageAction;
using control_plane::MessageFault;
using control_plane::testing::eventually;
using testing::kAlice;
using testing::kBob;
using testing::kPassword;
using testing::PathPeer;
using transport::PathCategory;

/// Stand-in relays on a thread of their own.
struct Relays {
  // The work guard keeps io.run() from returning while no server has been started yet. The thread
  // begins before servers is constructed, which works because its body touches only io.
  Relays() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
  ~Relays() {
    // The servers are stopped while the thread still runs io, so handlers their stop posts can
    // run. io.stop() then ends run() even if handlers remain, and the join must come last because
    // destroying a joinable std::thread terminates the program.
    for (auto& r : servers) r->stop();
    guard.reset();
    io.stop();
    thread.join();
  }
  // The relay listens on a port read back from the running server, and its RelayInfo gives 0 as
  // the TCP port, so this relay is described as UDP only. The token is derived from the id: "a"
  // gives "token-a".
  RelayInfo start(const std::string& id) {
    auto server = relay::RelayServer::start(io.get_executor(), {});
    EXPECT_TRUE(server.has_value());
    servers.push_back(*server);
    return RelayInfo{id, "local", "127.0.0.1", (*server)->udp_endpoint().port(), 0, "token-" + id};
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  // Kept in start order, so servers[0] is the first relay started. Declared after io, so these
  // references are dropped before the io_context is destroyed.
  std::vector<std::shared_ptr<relay::RelayServer>> servers;
};

class PathLoopback : public testing::CpServiceTest {
protected:
  void SetUp() override {
    // The service gets a relay of its own here; tests that need other relays replace the list with
    // set_relays before they broker a session.
    auto config = two_accounts();
    config.start_relay = true;
    start(std::move(config));
  }

  // The env is changed before the peer is handed out, so loopback candidates are on unless a test
  // turns them off again before the set-up.
  std::unique_ptr<PathPeer> peer(const char* who) {
    auto p = std::make_unique<PathPeer>(service->base_url(), service->ca_pem(), who, kPassword);
    p->env.loopback_candidates = true;
    return p;
  }
};

TEST_F(PathLoopback, BothEndsOpenTheLanPathAndTheViewerReportsIt) {
  auto viewer = peer(kAlice);
  auto host = peer(kBob);
  ASSERT_TRUE(viewer->ok && host->ok);
  auto b = broker(*viewer, *host);
  // Both ends are opened together because each needs the other's candidates to finish. The
  // assertions below print the event log of the end that failed.
  auto [v, h] = open_both(*viewer, *host, b);
  ASSERT_TRUE(v) << v.error().text << "\n" << viewer->events->all();
  ASSERT_TRUE(h) << h.error().text << "\n" << host->events->all();

  const auto loopback = [](const transport::TransportSession& t) {
    for (const auto& c : t.local_candidates()) {
      if (c.address().is_loopback()) return true;
    }
    return false;
  };
  EXPECT_TRUE(loopback(*v->transport) && loopback(*h->transport)) << "loopback candidates are offered";
  // A public interface address may carry the first packets; the proven loopback path wins.
  EXPECT_TRUE(eventually([&] {
    return v->transport->path_status().category == PathCategory::lan &&
           h->transport->path_status().category == PathCategory::lan;
  })) << viewer->events->all();
  // Data is checked in both directions, since one working direction does not prove the other.
  EXPECT_TRUE(carries(*viewer, *v->connection, *host, *h->connection));
  EXPECT_TRUE(carries(*host, *h->connection, *viewer, *v->connection));

  // The viewer reports the path it had when the connection came up (a direct one), without
  // waiting for the answer.
  ASSERT_TRUE(eventually([&] { return !service->session(b.session_id)->path.empty(); }));
  // A copy of the session is taken once, so the path and the time below come from the same report.
  // Both lan and p2p are accepted because a public interface address may have been active when the
  // connection came up.
  const auto seen = service->session(b.session_id);
  EXPECT_TRUE(seen->path == "lan" || seen->path == "p2p") << seen->path;
  // The durations are summed before the cast to whole milliseconds. Steps of 10.6, 20.6 and 5.6 ms
  // give 36.8 and so 36, while cutting each one first would give 35 and miss the reported value.
  const auto took = v->timings.setup + v->timings.candidates + v->timings.connect;
  EXPECT_EQ(seen->connect_ms,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  release(*viewer, v);
  release(*host, h);
}

TEST_F(PathLoopback, WithoutLoopbackCandidatesNoLoopbackAddressIsOffered) {
  auto viewer = peer(kAlice);
  auto host = peer(kBob);
  ASSERT_TRUE(viewer->ok && host->ok);
  // Only the viewer's transport is set up in this test; the host is there because a session is
  // brokered between two devices. The flag has to be cleared before setup_session_transport gets
  // the env.
  viewer->env.loopback_candidates = false;
  auto b = broker(*viewer, *host);
  auto transport =
      viewer->run(setup_session_transport(viewer->env, viewer->key, b.viewer_ready, viewer->keys, proto::Role::viewer));
  ASSERT_TRUE(transport) << transport.error().text();
  for (const auto& c : (*transport)->local_candidates()) EXPECT_FALSE(c.address().is_loopback()) << c;
  // The transport is released through the viewer's on_thread, as it was created through the
  // viewer's run. That leaves an empty pointer for the test thread to destroy at the end of the
  // scope.
  viewer->on_thread([&] {
    transport->reset();
    return true;
  });
}

TEST_F(PathLoopback, ARelayAddedByTheServiceArrivesWithTheReadyPollAndTakesOverWhenTheFirstFallsSilent) {
  // Declared before the peers, so the relays are still running when the peers are destroyed on the
  // way out.
  Relays relays;
  const auto a = relays.start("a");
  const auto b_relay = relays.start("b");
  // Set before the session is brokered, so the ready answer lists relay a alone. The size check
  // below proves that b can only be learned later.
  service->set_relays(std::vector<RelayInfo>{a});
  auto viewer = peer(kAlice);
  auto host = peer(kBob);
  ASSERT_TRUE(viewer->ok && host->ok);
  viewer->env.allow_direct = host->env.allow_direct = false;  // relays only, from the start
  auto b = broker(*viewer, *host);
  ASSERT_EQ(b.viewer_ready.relays.size(), 1u);
  auto [v, h] = open_both(*viewer, *host, b);
  ASSERT_TRUE(v && h) << (v ? "" : v.error().text) << (h ? "" : h.error().text);
  EXPECT_TRUE(v->transport->local_candidates().empty()) << "no direct candidates without direct paths";
  const auto relay_a = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), a.udp_port);
  const auto relay_b = asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), b_relay.udp_port);
  EXPECT_EQ(v->transport->path_status().remote, relay_a);

  // 45 s on: both ends ask the service again and learn the second relay.
  service->set_relays(std::vector<RelayInfo>{a, b_relay});
  // The clock is moved only once a task is asleep on it, because time advanced earlier would not
  // count for a sleep that starts afterwards. Each peer has its own clock, so both are advanced.
  for (auto* p : {viewer.get(), host.get()}) {
    ASSERT_TRUE(eventually([&] { return p->time->sleepers() > 0; })) << "the ready poll waits";
    p->time->advance(kReadyPollDelay);
  }
  // Empty task lists mean that both polls have finished. Silencing the first relay before that
  // could leave an end with no second relay to move to.
  ASSERT_TRUE(eventually([&] { return viewer->tasks->size() == 0 && host->tasks->size() == 0; }, 10s));

  // servers[0] is relay a, the first one started. It is made silent rather than stopped, so the
  // ends have to notice the missing answers themselves.
  relays.servers[0]->set_silent(true);
  ASSERT_TRUE(eventually(
      [&] { return v->transport->path_status().remote == relay_b && h->transport->path_status().remote == relay_b; },
      15s))
      << viewer->events->all();
  EXPECT_TRUE(viewer->events->has("relay failover"));
  // These are the connection objects from before the failover, so the check shows that they
  // survived the change of relay.
  EXPECT_TRUE(carries(*viewer, *v->connection, *host, *h->connection));
  release(*viewer, v);
  release(*host, h);
}

TEST_F(PathLoopback, ATicketForAnotherDeviceIsRefused) {
  auto viewer = peer(kAlice);
  auto host = peer(kBob);
  auto other = peer(kBob);  // another PC of the host's account
  ASSERT_TRUE(viewer->ok && host->ok && other->ok);
  auto b = broker(*viewer, *host);
  // Each ticket is tried in its proper role, so the device is the only thing that differs. The
  // refusal therefore shows that belonging to the right account, as this PC does for the host's
  // ticket, is not enough. The first element names std::pair so that the type of the list can be
  // deduced.
  for (const auto& [ready, role] :
       {std::pair{b.host_ready, proto::Role::host}, {b.viewer_ready, proto::Role::viewer}}) {
    auto transport = other->run(setup_session_transport(other->env, other->key, ready, other->keys, role));
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().text(), "the session ticket does not match the devices involved");
  }
}

TEST_F(PathLoopback, FailuresOfTheCandidateExchange) {
  struct Case {
    const char* what;
    MessageAction action;  // on the host's candidates, on their way to the viewer
    bool end_session;
    const char* viewer_text;
  } cases[] = {
      {"spoiled signature", MessageAction::bad_signature, false, "peer signature check failed: bad signature"},
      {"never delivered", MessageAction::drop, false, "timed out waiting for the other device"},
      {"the service ends the session", MessageAction::drop, true, "the session ended"},
  };
  // Each case makes new peers and a new session, so a spoiled or ended session cannot affect the
  // next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto viewer = peer(kAlice);
    auto host = peer(kBob);
    ASSERT_TRUE(viewer->ok && host->ok);
    auto b = broker(*viewer, *host);
    // The fault must be in place before start_both, or the host's candidates could reach the
    // viewer untouched. It is addressed to the viewer's device, so the viewer's own candidates
    // still get to the host.
    service->add_message_fault(MessageFault{"peer.candidates", viewer->device_id, c.action, {}, 1});
    auto opening = start_both(*viewer, *host, b);
    // The session is ended while both ends are opening. The drop action keeps the viewer waiting
    // for candidates, so the end of the session is what it sees.
    if (c.end_session) {
      ASSERT_TRUE(service->end_session(b.session_id, "ended_by_user", viewer->device_id));
    }
    auto [v, h] = finish_both(opening, {viewer.get(), host.get()});
    ASSERT_FALSE(v);
    // timed_out stays false even in the dropped case, whose text does speak of a time-out. Here
    // the flag is true only for an end that got past the exchange and then failed to connect.
    EXPECT_FALSE(v.error().timed_out);
    EXPECT_EQ(v.error().text, c.viewer_text);
    ASSERT_FALSE(h);
    // When the session is ended, the host may be at either stage, so only its failure is checked
    // and not its text.
    if (!c.end_session) {
      // The host had the viewer's candidates and waited for a viewer that never came.
      EXPECT_TRUE(h.error().timed_out);
      EXPECT_EQ(h.error().text, "the viewer did not connect in time");
    }
    service->clear_faults();
  }
}

TEST_F(PathLoopback, WithoutRelaysOrDirectPathsNeitherEndConnects) {
  // Replaces the relay started in SetUp with an empty list. With direct paths off as well, the
  // candidate exchange still succeeds but leaves nothing to connect over, hence timed_out is true
  // at both ends.
  service->set_relays(std::vector<RelayInfo>{});
  auto viewer = peer(kAlice);
  auto host = peer(kBob);
  ASSERT_TRUE(viewer->ok && host->ok);
  viewer->env.allow_direct = host->env.allow_direct = false;
  auto b = broker(*viewer, *host);
  EXPECT_TRUE(b.viewer_ready.relays.empty());
  auto opening = start_both(*viewer, *host, b);
  auto [v, h] = finish_both(opening, {viewer.get(), host.get()});
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().timed_out) << v.error().text;
  EXPECT_EQ(v.error().text, "The connection timed out.");
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().timed_out) << h.error().text;
}

/// Drops UDP between the two PCs in a network namespace of its own, so only the relay can carry
/// the session: the service, its relay and both PCs run inside it, on its loopback.
TEST_F(PathLoopback, TheRelayCarriesTheSessionWhenDirectPacketsAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping packets needs a network namespace, which needs root";
  // The process id keeps test processes running at the same time from using the same namespace
  // name.
  const std::string ns = "twpl" + std::to_string(::getpid());
  ASSERT_EQ(testing::run_program({"ip", "netns", "add", ns}), 0);
  // Deletes the namespace on early returns from a failed assertion too. It is declared before the
  // service and the peers, so it is destroyed after them.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { testing::run_program({"ip", "netns", "del", ns}); }
  } cleanup{ns};
  // A new network namespace starts with its loopback interface down, and all traffic of this test
  // goes over it.
  ASSERT_EQ(testing::run_program({"ip", "-n", ns, "link", "set", "lo", "up"}), 0);

  auto config = two_accounts();
  config.start_relay = true;
  // The fixture's service listens outside the namespace, so a second one is started inside. The
  // result has two layers: whether the namespace could be entered, then whether the service
  // started.
  auto started = testing::in_netns(ns, [&] { return control_plane::Service::start(config); });
  ASSERT_TRUE(started && *started) << (started && !*started ? started->error().text() : "");
  auto local = std::move(**started);
  const int relay_port = local->relays().front().udp_port;
  const auto nft = [&](std::string rule) { return testing::run_program({"ip", "netns", "exec", ns, "nft", rule}); };
  // Port ranges rather than two "!=" tests, which nft merges into one test of the pair.
  const auto others = "{ 0-" + std::to_string(relay_port - 1) + ", " + std::to_string(relay_port + 1) + "-65535 }";
  ASSERT_EQ(nft("add table inet twp"), 0);
  ASSERT_EQ(nft("add chain inet twp out { type filter hook output priority 0 ; }"), 0);
  // A packet is dropped only if neither of its ports is the relay's. Traffic to the relay matches
  // on the destination port and its answers on the source port, so both pass, while UDP straight
  // between the PCs is lost. TCP to the service is untouched.
  ASSERT_EQ(nft("add rule inet twp out udp sport " + others + " udp dport " + others + " drop"), 0);

  auto viewer = std::make_unique<PathPeer>(local->base_url(), local->ca_pem(), kAlice, kPassword, ns);
  auto host = std::make_unique<PathPeer>(local->base_url(), local->ca_pem(), kBob, kPassword, ns);
  ASSERT_TRUE(viewer->ok && host->ok);
  // Loopback candidates stay on, so direct paths are offered and tried; the relay must win because
  // their packets are lost, not because they are missing.
  viewer->env.loopback_candidates = host->env.loopback_candidates = true;
  auto b = broker(*viewer, *host);
  auto [v, h] = open_both(*viewer, *host, b);
  ASSERT_TRUE(v) << v.error().text << "\n" << viewer->events->all();
  ASSERT_TRUE(h) << h.error().text << "\n" << host->events->all();
  EXPECT_TRUE(eventually([&] {
    return v->transport->path_status().category == PathCategory::relay &&
           h->transport->path_status().category == PathCategory::relay;
  })) << viewer->events->all();
  EXPECT_FALSE(v->transport->path_status().over_tcp);
  EXPECT_TRUE(carries(*viewer, *v->connection, *host, *h->connection));
  EXPECT_TRUE(eventually([&] { return local->session(b.session_id)->path == "relay"; }));
  release(*viewer, v);
  release(*host, h);
  // The peers go before the service they talk to, and both before cleanup deletes the namespace.
  viewer.reset();
  host.reset();
  local->stop();
}

}  // namespace
}  // namespace tw::engine
