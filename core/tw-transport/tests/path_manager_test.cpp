/*
 * Checks which path a manager picks, when it sends challenges and relay frames, and when it gives
 * a path up. Most cases run a loop in 50 ms steps: set the manual clock, tick, read what reached
 * the scripted sockets, perhaps answer, and compare the times with an expected schedule. Events
 * and the manager's internal state supply the rest of the evidence. Waits on sockets cost real
 * time but leave virtual time alone, so the expected milliseconds are exact.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "path_fixture.hpp"

namespace tw::transport::testing {
namespace {

using std::chrono::milliseconds;

std::shared_ptr<const crypto::SigningKey> new_key() {
  return std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
}

// Two managers pair up when each gets its own key as `own` and the other's public key as `peer`.
// The clock and event callback are left for Side to fill in.
PathOptions options_for(proto::Role role, std::shared_ptr<const crypto::SigningKey> own,
                        const crypto::Ed25519PublicKey& peer) {
  PathOptions o;
  o.session_id = kSid;
  o.role = role;
  o.identity = std::move(own);
  o.peer_key = peer;
  return o;
}

// Sends a proof for `challenge` as a peer holding `prover` would.
Bytes proof_for(const Datagram& challenge, const crypto::SigningKey& prover,
                const crypto::Ed25519PublicKey& challenger) {
  // std::get throws if the datagram parses to another kind of frame, which fails the calling test.
  const auto c = std::get<proto::LanChallenge>(proto::parse_lan_auth_frame(challenge.bytes));
  // The signed message covers the nonce and tag of this challenge and both public keys, so a proof
  // made for one challenge or pair of keys does not fit another.
  const auto msg = proto::lan_proof_message(c.nonce, c.tag, challenger, prover.public_key());
  return proto::encode_lan_auth_frame(proto::LanProof{c.nonce, prover.sign(msg)});
}

TEST(PathClass, LocalNetworkRangesAreLan) {
  for (const char* lan : {"10.1.2.3", "172.31.0.1", "192.168.1.1", "169.254.9.9", "100.127.0.1", "127.0.0.1", "::1",
                          "fd00::1", "fe80::1"}) {
    EXPECT_EQ(path_class(ip::make_address(lan)), PathClass::lan) << lan;
  }
  for (const char* pub : {"172.32.0.1", "100.128.0.1", "8.8.8.8", "2001:db8::1"}) {
    EXPECT_EQ(path_class(ip::make_address(pub)), PathClass::is_public) << pub;
  }
}

TEST(PathManager, TwoPeersProveTheirLanPathAndCarryQuicOverIt) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto kv = new_key();
  const auto kh = new_key();
  Endpoint relay(io);
  auto vo = options_for(proto::Role::viewer, kv, kh->public_key());
  vo.initial_relay = relay_at(relay.address());
  Side viewer(io, clock, vo);
  Side host(io, clock, options_for(proto::Role::host, kh, kv->public_key()));
  viewer.manager->add_remote_candidates(std::array{host.address});
  host.manager->add_remote_candidates(std::array{viewer.address});

  // Before any path is chosen a QUIC datagram goes to every candidate; an unproven LAN path
  // delivers it but does not count as heard.
  const Bytes first = quic(0xC0);
  EXPECT_TRUE(viewer.socket->try_send(first));
  EXPECT_EQ(host.receive(), std::vector<Bytes>{first});
  EXPECT_FALSE(host.state().direct[0].last_heard);

  // The clock stands still through both rounds. The second round picks up datagrams that reached a
  // socket after the receive meant for them had already returned.
  for (int round = 0; round < 2; ++round) {
    viewer.manager->tick();  // challenge to the host
    host.manager->tick();    // challenge to the viewer
    host.receive();          // answers the viewer's challenge, then checks nothing else
    viewer.receive();        // checks the host's proof and answers the host's challenge
    host.receive();          // checks the viewer's proof
  }
  viewer.manager->tick();
  host.manager->tick();
  EXPECT_EQ(viewer.active(), PathKind{PathKind::Direct{host.address}});
  EXPECT_EQ(host.active(), PathKind{PathKind::Direct{viewer.address}});
  const auto status = viewer.manager->path_status();
  EXPECT_EQ(status.category, PathCategory::lan);
  EXPECT_TRUE(status.is_lan && status.direct_usable && !status.relay_usable);
  EXPECT_EQ(status.remote, host.address);
  EXPECT_TRUE(status.rtt.has_value());
  // Exactly one change is expected, and events[0] below also requires that no other event came
  // before it.
  ASSERT_EQ(viewer.events_of(PathEvent::Kind::path_change).size(), 1u);
  // substr(7) cuts the seven characters of "Direct(" from the path's text, since the expected line
  // already spells them out.
  EXPECT_EQ(viewer.events[0].line(),
            "path change from=None to=Direct(" + to_string(PathKind{PathKind::Direct{host.address}}).substr(7));

  const Bytes packet = quic(0x41, 1200);
  EXPECT_TRUE(host.socket->try_send(packet));
  EXPECT_EQ(viewer.receive(), std::vector<Bytes>{packet});

  // While the LAN path is active the relay hears nothing, long after the relay delay.
  for (int i = 0; i < 60; ++i) {
    clock->advance(50ms);
    viewer.manager->tick();
    host.manager->tick();
    host.receive(0ms);
    viewer.receive(0ms);
  }
  EXPECT_TRUE(relay.take(0ms).empty());
  EXPECT_EQ(viewer.active(), PathKind{PathKind::Direct{host.address}});
}

// The choice among usable direct paths, on path states set by hand: the LAN class first, then the
// smaller round trip (an unknown one first), a tie to the later path.
TEST(PathManager, ChoosesTheBestUsableDirectPath) {
  // An empty rtt means not yet measured, and an empty heard_ago means the path was never heard.
  // The defaults describe a healthy path, so a case spells out just what it varies.
  struct Path {
    const char* address;
    std::optional<milliseconds> rtt;
    std::optional<milliseconds> heard_ago = 100ms;  // negative: a time in the future
    bool proven = true;                             // counts for LAN paths only
  };
  struct Case {
    const char* what;
    std::vector<Path> paths;
    int chosen;  // index into paths; -1: none
  };
  // The limit on silence is exclusive: a LAN path heard 2950 ms ago still beats the public one,
  // but at 3000 ms it drops out and index 1 wins despite its 40 ms round trip.
  const Case cases[] = {
      {"LAN before public, even when slower", {{"192.168.1.20:5000", 50ms}, {"198.51.100.7:5000", 5ms}}, 0},
      {"the smaller round trip, listed later", {{"198.51.100.7:5000", 30ms}, {"203.0.113.9:5000", 10ms}}, 1},
      {"the smaller round trip, listed first", {{"198.51.100.7:5000", 10ms}, {"203.0.113.9:5000", 30ms}}, 0},
      {"equal round trips: the later path", {{"198.51.100.7:5000", 10ms}, {"203.0.113.9:5000", 10ms}}, 1},
      {"an unknown round trip before a known one", {{"198.51.100.7:5000", std::nullopt}, {"203.0.113.9:5000", 1ms}}, 0},
      {"an unproven LAN path is passed over",
       {{"192.168.1.20:5000", 1ms, 100ms, false}, {"198.51.100.7:5000", 40ms}},
       1},
      {"heard 2.95 s ago: still usable", {{"192.168.1.20:5000", 1ms, 2950ms}, {"198.51.100.7:5000", 40ms}}, 0},
      {"heard 3 s ago: no longer usable", {{"192.168.1.20:5000", 1ms, 3000ms}, {"198.51.100.7:5000", 40ms}}, 1},
      {"heard in the future counts as recent", {{"192.168.1.20:5000", 1ms, -1000ms}, {"198.51.100.7:5000", 40ms}}, 0},
      {"never heard: none", {{"192.168.1.20:5000", 1ms, std::nullopt}, {"198.51.100.7:5000", 40ms, std::nullopt}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    Side side(io, clock, options_for(proto::Role::viewer, new_key(), new_key()->public_key()));
    std::vector<UdpEndpoint> addresses;
    for (const auto& p : c.paths) {
      const std::string text = p.address;
      const auto colon = text.rfind(':');
      addresses.emplace_back(ip::make_address(text.substr(0, colon)),
                             static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
    }
    side.manager->add_remote_candidates(addresses);
    const auto now = clock->now();
    auto& direct = side.state().direct;
    // The cases refer to paths by index, so the manager must have kept every candidate in the
    // order offered; otherwise the values below would land on the wrong path.
    ASSERT_EQ(direct.size(), c.paths.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
      direct[i].next_probe = now + 1h;  // nothing goes out: only the choice is under test
      direct[i].proven = c.paths[i].proven;
      // A negative heard_ago moves the time forward: now - (-1000ms) is one second ahead of the
      // clock.
      if (c.paths[i].heard_ago) direct[i].last_heard = now - *c.paths[i].heard_ago;
      if (c.paths[i].rtt) direct[i].rtt = *c.paths[i].rtt;
    }
    side.manager->tick();
    const auto status = side.manager->path_status();
    if (c.chosen < 0) {
      EXPECT_EQ(side.active(), PathKind{});
      EXPECT_EQ(status, PathStatus{});
      continue;
    }
    // Expectations are read from the chosen path's own state, so the case with an unknown round
    // trip also checks that the status reports it as unknown.
    const auto& best = direct[static_cast<std::size_t>(c.chosen)];
    EXPECT_EQ(side.active(), PathKind{PathKind::Direct{best.address}});
    EXPECT_EQ(status.remote, best.address);
    EXPECT_EQ(status.rtt, best.rtt);
    EXPECT_TRUE(status.direct_usable);
    EXPECT_EQ(status.is_lan, best.cls == PathClass::lan);
    EXPECT_EQ(status.category, best.cls == PathClass::lan ? PathCategory::lan : PathCategory::direct);
  }
}

TEST(PathManager, LanPathIsChallengedUntilProvenThenSettlesAndLapses) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto own = new_key();
  const auto peer_key = *crypto::SigningKey::generate();
  Endpoint peer(io);
  Side side(io, clock, options_for(proto::Role::viewer, own, peer_key.public_key()));
  side.manager->add_remote_candidates(std::array{peer.address()});

  struct Step {
    milliseconds from, to;  // ticks every 50 ms in [from, to)
    int challenges;
    bool answer;  // the peer proves each challenge
  };
  // The counts fit challenges at 0, 200, 400, 600 and 800, then 1000, then 1200 and 2200, then
  // 3200, then 4200 and 4400. The one at 1000 goes out before its proof arrives, so the next still
  // follows after 200 ms, and the one-second pace starts from there.
  const Step steps[] = {
      {0ms, 1000ms, 5, false},     // unproven: every 200 ms
      {1000ms, 1050ms, 1, true},   // proven here
      {1050ms, 3000ms, 2, false},  // settled: every second (2000 and 3000 fall in the next steps)
      {3000ms, 4050ms, 1, false},  // last heard at 1000: at 4000 it is 3 s old...
      {4050ms, 4450ms, 2, false},  // ...and challenges come every 200 ms again
  };
  auto t = 0ms;
  for (const auto& s : steps) {
    int seen = 0;
    // t is not reset between steps, so they form one unbroken timeline, and a challenge schedule
    // begun in one step runs on into the next.
    for (; t < s.to; t += 50ms) {
      clock->set(Clock::TimePoint{} + 1h + t);
      side.manager->tick();
      for (const auto& d : peer.take(0ms)) {
        ASSERT_EQ(d.kind(), proto::kLanChallenge);
        ++seen;
        if (s.answer) peer.send(side.address, proof_for(d, peer_key, own->public_key()));
      }
      // In the answering step the proof is still on its way through loopback, so this waits up to
      // 200 ms of real time; the virtual time of the step does not change.
      side.receive(s.answer ? 200ms : 0ms);
    }
    EXPECT_EQ(seen, s.challenges) << "step ending at " << s.to.count() << " ms";
    if (s.to == 1050ms) {
      EXPECT_TRUE(side.state().direct[0].proven);
    }
  }
  EXPECT_EQ(side.active(), PathKind{});  // 3 s without hearing the peer
  // One change to the direct path after the proof at 1000, and one back to none when it lapses.
  EXPECT_EQ(side.events_of(PathEvent::Kind::path_change).size(), 2u);
}

TEST(PathManager, RelayRegistersPingsAndLosesRegistration) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Endpoint relay(io);
  auto o = options_for(proto::Role::host, new_key(), new_key()->public_key());
  o.initial_relay = relay_at(relay.address(), {1, 2, 3});
  Side side(io, clock, o);

  struct Sent {
    int at_ms;
    std::uint8_t kind;
  };
  std::vector<Sent> sent;
  std::vector<std::pair<int, std::string>> paths;
  for (int ms = 0; ms <= 6000; ms += 50) {
    clock->set(Clock::TimePoint{} + 1h + milliseconds(ms));
    // Sent ahead of this step's receive and tick, so the status can take effect within step 5200
    // itself.
    if (ms == 5200) relay.send(side.address, Bytes{proto::kRelayStatus, 9});
    side.receive(0ms);
    side.manager->tick();
    for (const auto& d : relay.take(0ms)) {
      sent.push_back({ms, d.kind()});
      if (d.kind() == proto::kRelayHello) {
        EXPECT_EQ(d.bytes, proto::encode_relay_register(kSid, proto::Role::host, Bytes{1, 2, 3}));
      }
      // Answers until 2 s, then falls silent until 4.5 s.
      if (ms <= 2000 || ms >= 4500) relay.send(side.address, pong());
    }
    // Takes in the relay's answer and ticks again at the same virtual time, so a pong to the hello
    // of 1500 registers the manager at 1500 and the frame due at 2000 is already a ping.
    side.receive(5ms);
    side.manager->tick();
    if (ms == 5200) {
      EXPECT_EQ(side.active(), PathKind{}) << "a relay status ends registration at once";
    }
  }
  // From 1500 on one frame leaves every 500 ms, and registration decides its kind. The last pong
  // before the silence comes at 2000, so at 4000 it is 2 s old and a hello replaces the ping. The
  // status at 5200 does not bring the next frame forward: the hello waits for 5500.
  const std::vector<std::pair<int, std::uint8_t>> expected{
      {1500, 0xF1},                                            // the relay delay
      {2000, 0xF3},                                            // registered by the pong to the hello
      {2500, 0xF3}, {3000, 0xF3}, {3500, 0xF3}, {4000, 0xF1},  // 2 s after its last pong: registration lost
      {4500, 0xF1},                                            // answered again
      {5000, 0xF3}, {5500, 0xF1},                              // the status at 5.2 s cleared registration: hello again
      {6000, 0xF3},
  };
  std::vector<std::pair<int, std::uint8_t>> got;
  for (const auto& s : sent) got.emplace_back(s.at_ms, s.kind);
  EXPECT_EQ(got, expected);
  const auto changes = side.events_of(PathEvent::Kind::path_change);
  // The first two changes are the registration at 1500 and the loss at 4000. The relay's return
  // and the status at 5200 add more, hence a lower bound.
  ASSERT_GE(changes.size(), 2u);
  EXPECT_EQ(changes[0].to, "RelayUdp");
  EXPECT_EQ(changes[1].to, "None");
  EXPECT_EQ(side.manager->path_status().category, PathCategory::relay);
}

TEST(PathManager, WithoutDirectPathsRelaysStartAtOnceAndCandidatesAreIgnored) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Endpoint relay(io);
  Endpoint peer(io);
  auto o = options_for(proto::Role::viewer, new_key(), new_key()->public_key());
  o.allow_direct = false;
  o.initial_relay = relay_at(relay.address());
  Side side(io, clock, o);
  side.manager->add_remote_candidates(std::array{peer.address()});
  EXPECT_TRUE(side.state().direct.empty());
  EXPECT_TRUE(side.socket->try_send(quic(0x40)));  // nowhere to go yet: success, nothing sent
  side.manager->tick();
  // The exact list shows two things: the hello leaves on the first tick instead of after 1500 ms,
  // and the QUIC datagram offered earlier was not kept for later sending.
  EXPECT_EQ(relay.kinds(), std::vector<std::uint8_t>{proto::kRelayHello});
  EXPECT_TRUE(peer.take(0ms).empty());
}

TEST(PathManager, CandidatesOfTheOtherFamilyAndRepeatsAreNotAdded) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Side side(io, clock, options_for(proto::Role::viewer, new_key(), new_key()->public_key()));
  const UdpEndpoint a(ip::make_address("127.0.0.1"), 4000);
  const UdpEndpoint v6(ip::make_address("::1"), 4000);
  // The manager's socket is bound to an IPv4 address, so it could not send to ::1. The repeat is
  // tried within one call and again in a second call.
  side.manager->add_remote_candidates(std::array{a, v6, a});
  side.manager->add_remote_candidates(std::array{a});
  ASSERT_EQ(side.state().direct.size(), 1u);
  // Loopback counts as LAN, and LAN paths must be proven before they are used.
  EXPECT_TRUE(side.state().direct[0].needs_proof);
}

TEST(PathManager, APeersCandidateListIsKeptOnlyUpToItsBound) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Side side(io, clock, options_for(proto::Role::viewer, new_key(), new_key()->public_key()));
  // Repeats and addresses of the other family do not count; past the bound nothing is added, in
  // this call or a later one.
  std::vector<UdpEndpoint> offered;
  // Each round adds three entries, just one of them a new IPv4 address, except that the first
  // offers port 5000 twice. After kMaxDirectPaths + 8 rounds there are eight more distinct usable
  // addresses than the bound allows.
  for (unsigned short port = 5000; offered.size() < 3 * (PathManager::kMaxDirectPaths + 8); ++port) {
    offered.emplace_back(ip::make_address("127.0.0.1"), port);
    offered.emplace_back(ip::make_address("127.0.0.1"), 5000);
    offered.emplace_back(ip::make_address("::1"), port);
  }
  side.manager->add_remote_candidates(offered);
  side.manager->add_remote_candidates(std::array{UdpEndpoint(ip::make_address("127.0.0.2"), 1)});
  const auto& direct = side.state().direct;
  ASSERT_EQ(direct.size(), PathManager::kMaxDirectPaths);
  for (std::size_t i = 0; i < direct.size(); ++i) {
    // Ports must run on without a gap: a repeat or IPv6 entry that used up a slot would shift or
    // shorten this sequence.
    EXPECT_EQ(direct[i].address, UdpEndpoint(ip::make_address("127.0.0.1"), static_cast<unsigned short>(5000 + i)));
  }
}

TEST(PathManager, InvalidPeerKeyMeansNoLanPathCanBeProven) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const auto own = new_key();
  const auto peer_key = *crypto::SigningKey::generate();
  Endpoint peer(io);
  Side side(io, clock, options_for(proto::Role::viewer, own, crypto::Ed25519PublicKey{}));
  side.manager->add_remote_candidates(std::array{peer.address()});
  side.manager->tick();
  // The proofs are properly signed by peer_key, but the manager was not given that key as its
  // peer's. If no challenge arrives the loop sends nothing, and the path must stay unproven all
  // the same.
  for (const auto& d : peer.take()) peer.send(side.address, proof_for(d, peer_key, own->public_key()));
  side.receive(200ms);
  EXPECT_FALSE(side.state().direct[0].proven);
}

// Failover over a virtual clock: relays that never answer, in several lists.
TEST(PathManager, SilentRelaysFailOverInListOrder) {
  struct Case {
    const char* what;
    std::vector<int> relays;                             // indexes into the relay sockets
    int initial;                                         // -1: none
    std::vector<std::pair<int, std::string>> failovers;  // (ms, "from>to")
  };
  // With relay_now set, silence counts from 0 and the first failover comes at 2000. Later ones are
  // 2050 ms apart, 2 s of silence plus one 50 ms tick: 2000, 4050, 6100. A list whose sole entry
  // is the current relay offers nowhere to go, so no failover happens.
  const Case cases[] = {
      {"no list", {}, 0, {}},
      {"only itself", {0}, 0, {}},
      {"two relays fail over to each other", {0, 1}, 0, {{2000, "0>1"}, {4050, "1>0"}, {6100, "0>1"}}},
      {"three relays wrap around", {0, 1, 2}, 0, {{2000, "0>1"}, {4050, "1>2"}, {6100, "2>0"}}},
      {"initial not in the list: the first entry", {1, 2}, 0, {{2000, "0>1"}, {4050, "1>2"}, {6100, "2>1"}}},
      {"no initial relay: never a relay", {0, 1, 2}, -1, {}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    std::vector<std::unique_ptr<Endpoint>> relays;
    for (int i = 0; i < 3; ++i) relays.push_back(std::make_unique<Endpoint>(io));
    auto o = options_for(proto::Role::viewer, new_key(), new_key()->public_key());
    o.relay_now = true;
    for (int i : c.relays) o.relays.push_back(relay_at(relays[i]->address()));
    if (c.initial >= 0) o.initial_relay = relay_at(relays[c.initial]->address());
    Side side(io, clock, o);
    std::vector<std::pair<int, std::string>> got;
    int heard = 0;
    for (int ms = 0; ms <= 7000; ms += 50) {
      clock->set(Clock::TimePoint{} + 1h + milliseconds(ms));
      const auto before = side.events.size();
      side.manager->tick();
      // Starting at the size from before the tick limits this to events raised by that tick, so
      // each failover is recorded under the right time.
      for (auto i = before; i < side.events.size(); ++i) {
        const auto& e = side.events[i];
        if (e.kind != PathEvent::Kind::relay_failover) continue;
        EXPECT_TRUE(e.silent && !e.stalled) << c.what;
        std::string from, to;
        for (int r = 0; r < 3; ++r) {
          // The event names relays by address text, so each socket's address is printed the same
          // way and matched back to its index. An address that matches none leaves an empty
          // string, and the comparison with the expected pairs fails.
          std::ostringstream s;
          s << relays[r]->address();
          if (s.str() == e.from) from = std::to_string(r);
          if (s.str() == e.to) to = std::to_string(r);
        }
        got.emplace_back(ms, from + ">" + to);
      }
      // The sockets are emptied but never answered, which is what makes every relay silent.
      for (auto& r : relays) heard += static_cast<int>(r->take(0ms).size());
    }
    EXPECT_EQ(got, c.failovers) << c.what;
    if (c.initial < 0) {
      EXPECT_EQ(heard, 0) << c.what;
    }
    // The generation goes up by one with each failover and stays at 0 when there was none.
    EXPECT_EQ(side.manager->relay_generation(), c.failovers.size()) << c.what;
  }
}

TEST(PathManager, RelayWithTcpTargetStartsTcpAfterTwoSecondsAndWaitsSevenForFailover) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Endpoint a(io), b(io);
  auto o = options_for(proto::Role::viewer, new_key(), new_key()->public_key());
  o.relay_now = true;
  RelayTarget with_tcp = relay_at(a.address());
  with_tcp.tcp = TcpRelayTarget{"relay.test", asio::ip::tcp::endpoint(ip::make_address("127.0.0.1"), 9), nullptr};
  o.relays = {with_tcp, relay_at(b.address())};
  o.initial_relay = with_tcp;
  Side side(io, clock, o);
  int started_at = -1, failover_at = -1;
  // The loop ends on the tick that fails over, so the state checked afterwards is the one right
  // after the switch. The io_context is not run here, so no asynchronous TCP work can complete and
  // the relay stays silent.
  for (int ms = 0; ms <= 8000 && failover_at < 0; ms += 50) {
    clock->set(Clock::TimePoint{} + 1h + milliseconds(ms));
    side.manager->tick();
    if (started_at < 0 && side.state().tcp && side.state().tcp->started) started_at = ms;
    if (!side.events_of(PathEvent::Kind::relay_failover).empty()) failover_at = ms;
  }
  EXPECT_EQ(started_at, 2000);
  // A silent relay without a TCP target is left after 2 s; here TCP starts at that point instead,
  // and the failover comes 5 s later.
  EXPECT_EQ(failover_at, 7000);
  EXPECT_FALSE(side.state().tcp.has_value());  // the next relay has no TCP target
}

TEST(PathManager, StalledRelayFailsOverAfterFourSecondsWithoutData) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Endpoint a(io), b(io);
  auto o = options_for(proto::Role::viewer, new_key(), new_key()->public_key());
  o.relay_now = true;
  o.relays = {relay_at(a.address()), relay_at(b.address())};
  o.initial_relay = o.relays[0];
  Side side(io, clock, o);
  int stalled_at = -1;
  for (int ms = 0; ms <= 8000 && stalled_at < 0; ms += 50) {
    clock->set(Clock::TimePoint{} + 1h + milliseconds(ms));
    side.manager->tick();
    for (const auto& d : a.take(0ms)) (void)d, a.send(side.address, pong());  // always answers
    // Wrapped as data from the host, the viewer's peer in this session. It must come out of
    // receive as one QUIC datagram, whereas the pongs yield none.
    if (ms == 1000) a.send(side.address, proto::encode_relay_data(kSid, proto::Role::host, quic(0x40)));
    EXPECT_EQ(side.receive(5ms).size(), ms == 1000 ? 1u : 0u);
    for (const auto& e : side.events_of(PathEvent::Kind::relay_failover)) {
      // Pongs keep the relay from counting as silent, so the lack of data alone has to cause this
      // failover.
      EXPECT_TRUE(e.stalled);
      EXPECT_FALSE(e.silent);
      stalled_at = ms;
    }
  }
  EXPECT_EQ(stalled_at, 5000);  // 4 s after the data at 1000
  EXPECT_EQ(side.state().stall_count, 1u);
}

TEST(PathManager, RefreshedTokensReachTheCurrentRelay) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Endpoint relay(io), other(io);
  auto o = options_for(proto::Role::viewer, new_key(), new_key()->public_key());
  o.relay_now = true;
  o.initial_relay = relay_at(relay.address(), {1});
  Side side(io, clock, o);
  // An empty update must leave the current token alone: the hello that follows still carries {1}.
  side.manager->update_relay_tokens({});
  side.manager->tick();
  EXPECT_EQ(relay.take().at(0).bytes, proto::encode_relay_register(kSid, proto::Role::viewer, Bytes{1}));
  // The current relay is placed second, so its new token has to be found by address and not by
  // position in the list.
  const RelayTarget fresh[] = {relay_at(other.address(), {7}), relay_at(relay.address(), {8, 8})};
  side.manager->update_relay_tokens(fresh);
  // The relay never answered, so after the 500 ms interval the next frame is another hello, which
  // shows the token in use.
  clock->advance(500ms);
  side.manager->tick();
  EXPECT_EQ(relay.take().at(0).bytes, proto::encode_relay_register(kSid, proto::Role::viewer, Bytes{8, 8}));
  EXPECT_EQ(side.state().relays.size(), 2u);
}

TEST(PathManager, StatusReceiversSeeChangesAndTheEndOfTheManager) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Endpoint relay(io);
  auto o = options_for(proto::Role::viewer, new_key(), new_key()->public_key());
  o.relay_now = true;
  o.initial_relay = relay_at(relay.address());
  Side side(io, clock, o);
  auto receiver = side.manager->subscribe();
  EXPECT_FALSE(receiver.current().usable());
  std::vector<bool> seen;
  auto watch = [&]() -> asio::awaitable<void> {
    for (;;) {
      // changed() yields false once the manager has ended; the false added after the loop marks
      // that end in `seen`.
      if (!co_await receiver.changed()) break;
      seen.push_back(receiver.current().usable());
    }
    seen.push_back(false);
  };
  // The coroutine reaches its captures through the lambda object, so `watch` must be a named local
  // that outlives it, not a temporary.
  auto done = asio::co_spawn(io, watch(), asio::use_future);
  // Runs the watcher up to its first wait, so it is already listening when the relay becomes
  // usable.
  io.poll();
  side.manager->tick();
  relay.take();
  relay.send(side.address, pong());
  side.receive();
  side.manager->tick();
  io.poll();
  side.manager->stop();
  io.poll();
  // The polls have already run everything that was ready, so a zero wait is enough and a watcher
  // that never ended cannot hang the test.
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

TEST(PathManager, StopEndsTheTaskAndNothingIsSentAfterwards) {
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  Endpoint peer(io);
  Side side(io, clock, options_for(proto::Role::viewer, new_key(), new_key()->public_key()));
  side.manager->add_remote_candidates(std::array{peer.address()});
  side.manager->start();
  // This spends 120 ms of real time while the manual clock stands still.
  io.run_for(120ms);  // the task's first round challenges the peer
  EXPECT_FALSE(peer.take().empty());
  side.manager->stop();
  // run() returns only when no work is left, so a task that survived stop() would block it. On its
  // own thread that shows up as a timeout. restart() is needed because an io_context that has run
  // out of work makes run() return at once.
  auto ran = std::async(std::launch::async, [&] {
    io.restart();
    io.run();
  });
  ASSERT_EQ(ran.wait_for(2s), std::future_status::ready) << "the task outlived stop()";
  // Ten seconds is far past any challenge interval, so a manager still at work would send on this
  // tick. try_send goes on reporting success but must put nothing on the wire.
  clock->advance(10s);
  side.manager->tick();
  EXPECT_TRUE(side.socket->try_send(quic(0x40)));
  EXPECT_TRUE(peer.take(50ms).empty());
}

}  // namespace
}  // namespace tw::transport::testing
