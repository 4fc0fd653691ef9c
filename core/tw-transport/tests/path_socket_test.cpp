#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "path_fixture.hpp"
#include "platform/linux/udp_io.hpp"
#include "tw/transport/testing/quic_pair.hpp"
#include "tw/transport/udp_packet_socket.hpp"

namespace tw::transport::testing {
namespace {

using std::chrono::milliseconds;

struct Rig {
  Rig() {
    o.session_id = kSid;
    o.role = proto::Role::host;
    o.identity = own;
    o.peer_key = peer_key.public_key();
    o.initial_relay = relay_at(relay.address());
    side = std::make_unique<Side>(io, clock, o);
    side->manager->add_remote_candidates(std::array{peer.address()});
  }
  asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<const crypto::SigningKey> own =
      std::make_shared<const crypto::SigningKey>(*crypto::SigningKey::generate());
  crypto::SigningKey peer_key = *crypto::SigningKey::generate();
  Endpoint peer{io}, stranger{io}, relay{io};
  PathOptions o;
  std::unique_ptr<Side> side;
  const proto::ProbeTag tag = proto::probe_tag(kSid);
};

Bytes with_size(Bytes b, std::size_t n) {
  b.resize(n, 0);
  return b;
}

TEST(PathSocket, SortsEachDatagramByItsSenderAndFirstByte) {
  const auto tag = proto::probe_tag(kSid);
  proto::ProbeTag wrong_tag = tag;
  wrong_tag[0] ^= 1;
  const proto::ProbeId id{1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes probe = proto::encode_path_probe(proto::kPathProbe, id, tag);
  const Bytes challenge = proto::encode_lan_auth_frame(proto::LanChallenge{proto::Nonce{9}, tag});
  const Bytes payload = quic(0x40, 30);

  enum class From { peer, stranger, relay };
  struct Case {
    const char* what;
    From from;
    Bytes bytes;
    std::vector<Bytes> delivered;
    std::vector<std::uint8_t> answer;  // kinds sent back to the sender
  };
  const Case cases[] = {
      {"QUIC from a candidate", From::peer, payload, {payload}, {}},
      {"QUIC, long header", From::peer, quic(0xC3), {quic(0xC3)}, {}},
      {"first byte under 0x40", From::peer, quic(0x3F), {}, {}},
      {"path probe", From::peer, probe, {}, {proto::kPathProbeReply}},
      {"path probe, wrong tag", From::peer, proto::encode_path_probe(proto::kPathProbe, id, wrong_tag), {}, {}},
      {"path probe of 18 bytes", From::peer, with_size(probe, 18), {}, {}},
      {"LAN challenge", From::peer, challenge, {}, {proto::kLanProof}},
      {"LAN challenge of 24 bytes", From::peer, with_size(challenge, 24), {}, {}},
      {"LAN challenge, wrong tag",
       From::peer,
       proto::encode_lan_auth_frame(proto::LanChallenge{{}, wrong_tag}),
       {},
       {}},
      // Relay kinds count only from the relay; from a candidate a first byte of 0x40 or more is QUIC.
      {"relay data from a candidate",
       From::peer,
       proto::encode_relay_data(kSid, proto::Role::viewer, payload),
       {proto::encode_relay_data(kSid, proto::Role::viewer, payload)},
       {}},
      {"QUIC from a stranger", From::stranger, payload, {}, {}},
      {"probe from a stranger", From::stranger, probe, {}, {}},
      {"challenge from a stranger", From::stranger, challenge, {}, {}},
      {"relay data", From::relay, proto::encode_relay_data(kSid, proto::Role::viewer, payload), {payload}, {}},
      {"relay data, empty payload", From::relay, proto::encode_relay_data(kSid, proto::Role::viewer, {}), {}, {}},
      {"relay data of 17 bytes", From::relay, with_size(Bytes{proto::kRelayData}, 17), {}, {}},
      {"QUIC from the relay", From::relay, payload, {}, {}},
      {"probe from the relay", From::relay, probe, {}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;
    Endpoint& sender = c.from == From::peer ? rig.peer : c.from == From::stranger ? rig.stranger : rig.relay;
    sender.send(rig.side->address, c.bytes);
    const auto delivered = rig.side->receive(200ms);
    std::vector<Bytes> want = c.delivered;
    if (std::string(c.what) == "relay data, empty payload") want = {Bytes{}};
    EXPECT_EQ(delivered, want) << c.what;
    std::vector<std::uint8_t> answers;
    for (const auto& d : sender.take(c.answer.empty() ? 10ms : 200ms)) answers.push_back(d.kind());
    EXPECT_EQ(answers, c.answer) << c.what;
    const auto& path = rig.side->state().direct.at(0);
    EXPECT_FALSE(path.proven) << c.what;
    EXPECT_EQ(path.last_heard.has_value(), std::string(c.what) == "path probe") << c.what;
  }
}

TEST(PathSocket, ProofAnswersAChallengeAndVerifiesAtTheChallenger) {
  Rig rig;
  const proto::Nonce nonce{0x11, 0x22};
  rig.peer.send(rig.side->address, proto::encode_lan_auth_frame(proto::LanChallenge{nonce, rig.tag}));
  rig.side->receive(200ms);
  const auto got = rig.peer.take(200ms);
  ASSERT_EQ(got.size(), 1u);
  const auto proof = std::get<proto::LanProof>(proto::parse_lan_auth_frame(got[0].bytes));
  EXPECT_EQ(proof.nonce, nonce);
  // The peer is the challenger: its key at 40, the prover's (ours) at 72.
  const auto msg = proto::lan_proof_message(nonce, rig.tag, rig.peer_key.public_key(), rig.own->public_key());
  EXPECT_TRUE(crypto::verify_signature(rig.own->public_key(), msg, proof.signature));
}

TEST(PathSocket, ChallengeAnswersAreLimitedByATokenBucket) {
  Rig rig;
  const Bytes challenge = proto::encode_lan_auth_frame(proto::LanChallenge{{}, rig.tag});
  for (int i = 0; i < 51; ++i) rig.peer.send(rig.side->address, challenge);
  rig.side->receive(200ms);
  EXPECT_EQ(rig.peer.take(200ms).size(), 50u);
  rig.clock->advance(10ms);  // one token back
  rig.peer.send(rig.side->address, challenge);
  rig.peer.send(rig.side->address, challenge);
  rig.side->receive(200ms);
  EXPECT_EQ(rig.peer.take(200ms).size(), 1u);
}

TEST(PathSocket, ProofForAChallengeOlderThanFiveSecondsIsRefused) {
  Rig rig;
  const auto prove = [&](const Datagram& ch) {
    const auto c = std::get<proto::LanChallenge>(proto::parse_lan_auth_frame(ch.bytes));
    const auto msg = proto::lan_proof_message(c.nonce, c.tag, rig.own->public_key(), rig.peer_key.public_key());
    return proto::encode_lan_auth_frame(proto::LanProof{c.nonce, rig.peer_key.sign(msg)});
  };
  rig.side->manager->tick();
  const auto old = rig.peer.take(200ms).at(0);
  rig.clock->advance(5100ms);
  rig.side->manager->tick();  // the next challenge round drops the old one
  const auto fresh = rig.peer.take(200ms).at(0);
  rig.peer.send(rig.side->address, prove(old));
  rig.side->receive(200ms);
  EXPECT_FALSE(rig.side->state().direct[0].proven);
  // A proof signed by another key for a live nonce is refused as well.
  const auto c = std::get<proto::LanChallenge>(proto::parse_lan_auth_frame(fresh.bytes));
  const auto other = *crypto::SigningKey::generate();
  const auto msg = proto::lan_proof_message(c.nonce, c.tag, rig.own->public_key(), rig.peer_key.public_key());
  rig.peer.send(rig.side->address, proto::encode_lan_auth_frame(proto::LanProof{c.nonce, other.sign(msg)}));
  rig.side->receive(200ms);
  EXPECT_FALSE(rig.side->state().direct[0].proven);
  rig.peer.send(rig.side->address, prove(fresh));
  rig.side->receive(200ms);
  EXPECT_TRUE(rig.side->state().direct[0].proven);
}

TEST(PathSocket, SendsFollowTheActivePath) {
  Rig rig;
  auto& s = rig.side->state();
  const Bytes packet = quic(0x45, 100);
  const Bytes framed = proto::encode_relay_data(kSid, proto::Role::host, packet);

  // No path yet, relay not registered: only the candidate.
  EXPECT_TRUE(rig.side->socket->try_send(packet));
  EXPECT_EQ(rig.peer.take(200ms).size(), 1u);
  EXPECT_TRUE(rig.relay.take(10ms).empty());

  // No path yet, relay registered: the candidate and the relay.
  s.relay->registered = true;
  EXPECT_TRUE(rig.side->socket->try_send(packet));
  EXPECT_EQ(rig.peer.take(200ms).at(0).bytes, packet);
  EXPECT_EQ(rig.relay.take(200ms).at(0).bytes, framed);

  s.active = PathKind{PathKind::RelayUdp{}};
  EXPECT_TRUE(rig.side->socket->try_send(packet));
  EXPECT_EQ(rig.relay.take(200ms).at(0).bytes, framed);
  EXPECT_TRUE(rig.peer.take(10ms).empty());

  s.active = PathKind{PathKind::Direct{rig.peer.address()}};
  EXPECT_TRUE(rig.side->socket->try_send(packet));
  EXPECT_EQ(rig.peer.take(200ms).at(0).bytes, packet);
  EXPECT_TRUE(rig.relay.take(10ms).empty());

  // Over TCP the frame goes on the outbound queue, and is dropped when the queue is full.
  s.tcp.emplace();
  s.tcp->outbound = std::make_shared<FrameQueue>(rig.io.get_executor(), 1);
  s.active = PathKind{PathKind::RelayTcp{}};
  EXPECT_TRUE(rig.side->socket->try_send(packet));
  EXPECT_TRUE(rig.side->socket->try_send(packet));
  Bytes queued;
  ASSERT_TRUE(s.tcp->outbound->try_receive([&](boost::system::error_code, Bytes b) { queued = std::move(b); }));
  EXPECT_EQ(queued, framed);
  EXPECT_FALSE(s.tcp->outbound->try_receive([](boost::system::error_code, Bytes) {}));
}

// A run of datagrams laid end to end, each `segment` bytes but the last, each starting with `first`
// and carrying its index, so that a datagram cut or joined in the wrong place shows.
Bytes run_of(std::uint8_t first, std::size_t count, std::size_t segment, std::size_t last) {
  Bytes out;
  for (std::size_t i = 0; i < count; ++i) {
    Bytes d = quic(first, i + 1 == count ? last : segment);
    d[1] = static_cast<std::uint8_t>(i);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::vector<Bytes> split(const Bytes& run, std::size_t segment, const Bytes& prefix = {}) {
  std::vector<Bytes> out;
  for (std::size_t off = 0; off < run.size(); off += segment) {
    Bytes d = prefix;
    d.insert(d.end(), run.begin() + static_cast<std::ptrdiff_t>(off),
             run.begin() + static_cast<std::ptrdiff_t>(std::min(run.size(), off + segment)));
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Bytes> bytes_of(const std::vector<Datagram>& ds) {
  std::vector<Bytes> out;
  for (const auto& d : ds) out.push_back(d.bytes);
  return out;
}

// Runs sent with segmentation offload, or one message each, with or without a header before each
// datagram, arrive as the same datagrams. A socket that refuses the offload (no checksums) gets
// them one message each, and the offload stays off for it.
TEST(PathSocketIo, RunsLeaveAsOneDatagramEach) {
  asio::io_context io;
  const Bytes header = proto::encode_relay_data(kSid, proto::Role::viewer, {});
  struct Case {
    const char* what;
    bool gso;
    bool refuse;
    Bytes prefix;
  };
  const Case cases[] = {
      {"offloaded", true, false, {}},          {"offloaded behind a header", true, false, header},
      {"one message each", false, false, {}},  {"one message each behind a header", false, false, header},
      {"offload refused", true, true, header},
  };
  for (const auto& c : cases) {
    Endpoint from{io}, to{io};
    if (c.refuse) {
      const int on = 1;
      ASSERT_EQ(::setsockopt(from.socket.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    const Bytes run = run_of(0x41, 70, 1200, 333);  // more than one offloaded send holds
    std::atomic<bool> gso{c.gso};
    EXPECT_EQ(udp_io::send_batch(from.socket.native_handle(), to.address(), c.prefix, run, 1200, gso), 70u) << c.what;
    std::vector<Datagram> got;
    while (got.size() < 70) {
      auto more = to.take(200ms);
      if (more.empty()) break;
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(bytes_of(got), split(run, 1200, c.prefix)) << c.what;
    EXPECT_EQ(gso.load(), c.gso && !c.refuse) << c.what;
  }
}

// With receive offload on, an offloaded run arrives in one message, which keeps the datagrams'
// size: the path socket depends on it to cut them apart.
TEST(PathSocketIo, AnOffloadedRunArrivesInOneMessageWithItsSize) {
  asio::io_context io;
  Endpoint from{io}, to{io};
  udp_io::tune_socket(to.socket.native_handle());
  const Bytes run = run_of(0x41, 5, 100, 37);
  std::atomic<bool> gso{true};
  ASSERT_EQ(udp_io::send_batch(from.socket.native_handle(), to.address(), {}, run, 100, gso), 5u);
  ASSERT_TRUE(wait_readable(to.socket.native_handle(), 200ms));
  udp_io::RecvBatch batch;
  std::string error;
  ASSERT_EQ(batch.fill(to.socket.native_handle(), error), udp_io::Received::Kind::datagram);
  ASSERT_EQ(batch.count(), 1u);
  EXPECT_EQ(batch.segment(0), 100u);
  EXPECT_EQ(Bytes(batch.bytes(0).begin(), batch.bytes(0).end()), run);
  EXPECT_EQ(batch.sender(0), from.address());
}

// Whatever waits on the socket is read in batches and sorted under one take of the lock: each
// datagram still gets its own verdict, in order, whether it came alone or in an offloaded run.
TEST(PathSocket, DatagramsReadInBatchesAreSortedOneByOne) {
  Rig rig;
  std::atomic<bool> gso{true};
  const Bytes header = proto::encode_relay_data(kSid, proto::Role::viewer, {});
  const Bytes probe = proto::encode_path_probe(proto::kPathProbe, proto::ProbeId{7}, rig.tag);
  std::vector<Bytes> want;
  for (int i = 0; i < 20; ++i) {  // more than one receive call reads
    Bytes from_peer = quic(0x40, 50 + i);
    rig.peer.send(rig.side->address, from_peer);
    want.push_back(from_peer);
    const Bytes payload = quic(0x50, 60 + i);
    rig.relay.send(rig.side->address, proto::encode_relay_data(kSid, proto::Role::viewer, payload));
    want.push_back(payload);
    rig.stranger.send(rig.side->address, quic(0x60, 70 + i));  // dropped
    if (i == 10) rig.peer.send(rig.side->address, probe);      // answered, not delivered
  }
  const Bytes run = run_of(0x44, 9, 300, 120);
  ASSERT_EQ(udp_io::send_batch(rig.peer.socket.native_handle(), rig.side->address, {}, run, 300, gso), 9u);
  for (auto& d : split(run, 300)) want.push_back(d);
  const Bytes relayed = run_of(0x45, 6, 200, 200);
  ASSERT_EQ(udp_io::send_batch(rig.relay.socket.native_handle(), rig.side->address, header, relayed, 200, gso), 6u);
  for (auto& d : split(relayed, 200)) want.push_back(d);

  std::vector<Bytes> delivered;
  while (delivered.size() < want.size()) {
    auto more = rig.side->receive(200ms);
    if (more.empty()) break;
    delivered.insert(delivered.end(), more.begin(), more.end());
  }
  // Each sender's datagrams keep their order; across senders the kernel's order is its own.
  std::sort(want.begin(), want.end());
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(delivered, want);
  EXPECT_EQ(rig.peer.kinds(200ms), std::vector<std::uint8_t>{proto::kPathProbeReply});
  EXPECT_TRUE(rig.side->state().direct.at(0).last_heard.has_value());
  EXPECT_TRUE(rig.side->state().relay->data_seen);
}

// A read that finds the queue empty lets the next ask answer "nothing" without a system call. A
// datagram that arrives meanwhile still reaches a caller that asks once more, and one that waits,
// however long after the arrival the wait begins. The same for the plain socket and the path socket.
TEST(PacketSockets, ADatagramAfterAReadThatEmptiedTheQueueIsDelivered) {
  enum class Then { asks_again, waits };
  for (const bool path : {false, true}) {
    for (const Then then : {Then::asks_again, Then::waits}) {
      SCOPED_TRACE(std::string(path ? "path socket" : "plain socket") +
                   (then == Then::asks_again ? ", asking again" : ", waiting"));
      Rig rig;
      std::shared_ptr<PacketSocket> socket;
      UdpEndpoint address;
      if (path) {
        socket = rig.side->socket;
        address = rig.side->address;
      } else {
        auto plain = loopback_socket(rig.io);
        plain->set_peer(rig.peer.address());
        address = *plain->local_addr();
        socket = plain;
      }
      auto ask = [&]() -> std::optional<Bytes> {
        std::array<std::uint8_t, 2048> scratch{};
        auto r = socket->try_recv_view(scratch);
        EXPECT_TRUE(r);
        if (!r || !*r) return std::nullopt;
        return Bytes((*r)->begin(), (*r)->end());
      };
      const Bytes first = quic(0x41, 60), second = quic(0x42, 70);
      run(
          rig.io,
          [&]() -> asio::awaitable<void> {
            rig.peer.send(address, first);
            co_await socket->wait_readable();
            EXPECT_EQ(ask(), first);
            rig.peer.send(address, second);  // in the queue once the send returns: loopback
            auto got = ask();
            if (!got && then == Then::asks_again) got = ask();
            if (!got && then == Then::waits) {
              // Let the reactor see the arrival with nobody waiting, then wait.
              asio::steady_timer pause(rig.io, 5ms);
              co_await pause.async_wait(asio::use_awaitable);
              co_await socket->wait_readable();
              got = ask();
            }
            EXPECT_EQ(got, second);
          },
          std::chrono::seconds(10));
    }
  }
}

// A run of datagrams from the QUIC layer leaves as separate datagrams on every path: as they are
// on a direct path, behind a relay header each on the relay over UDP, as frames on the queue of the
// relay over TCP, and before a path is chosen, every way that might work.
TEST(PathSocket, RunsOfDatagramsFollowTheActivePath) {
  Rig rig;
  auto& s = rig.side->state();
  const Bytes run = run_of(0x46, 5, 100, 37);
  const auto datagrams = split(run, 100);
  const auto framed = split(run, 100, proto::encode_relay_data(kSid, proto::Role::host, {}));

  s.active = PathKind{PathKind::Direct{rig.peer.address()}};
  EXPECT_EQ(rig.side->socket->try_send_batch(run, 100), 5u);
  EXPECT_EQ(bytes_of(rig.peer.take(200ms)), datagrams);
  EXPECT_TRUE(rig.relay.take(10ms).empty());

  s.active = PathKind{PathKind::RelayUdp{}};
  EXPECT_EQ(rig.side->socket->try_send_batch(run, 100), 5u);
  EXPECT_EQ(bytes_of(rig.relay.take(200ms)), framed);
  EXPECT_TRUE(rig.peer.take(10ms).empty());

  s.active = PathKind{};
  s.relay->registered = true;
  EXPECT_EQ(rig.side->socket->try_send_batch(run, 100), 5u);
  EXPECT_EQ(bytes_of(rig.peer.take(200ms)), datagrams);
  EXPECT_EQ(bytes_of(rig.relay.take(200ms)), framed);

  s.tcp.emplace();
  s.tcp->outbound = std::make_shared<FrameQueue>(rig.io.get_executor(), 8);
  s.active = PathKind{PathKind::RelayTcp{}};
  EXPECT_EQ(rig.side->socket->try_send_batch(run, 100), 5u);
  std::vector<Bytes> queued;
  while (s.tcp->outbound->try_receive([&](boost::system::error_code, Bytes b) { queued.push_back(std::move(b)); })) {
  }
  EXPECT_EQ(queued, framed);
}

TEST(PathSocket, DatagramsFromTheTcpRelayComeFirstAndAreCutToTheBuffer) {
  Rig rig;
  auto& p = PathAccess::of(*rig.side->manager);
  rig.peer.send(rig.side->address, quic(0x40, 10));
  wait_readable(rig.side->fd, 200ms);
  ASSERT_TRUE(p.push_inbound(quic(0x41, 10)));
  std::array<std::uint8_t, 4> small{};
  auto first = rig.side->socket->try_recv(small);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 4u);
  EXPECT_EQ(small[0], 0x41);
  std::array<std::uint8_t, 64> big{};
  auto second = rig.side->socket->try_recv(big);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(big[0], 0x40);
  auto none = rig.side->socket->try_recv(big);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(PathSocket, RelayPongRegistersAndFoldsTheRoundTrip) {
  Rig rig;
  rig.side->manager->tick();  // hello is not sent yet: the relay delay
  rig.clock->advance(1500ms);
  rig.side->manager->tick();
  ASSERT_EQ(rig.relay.kinds(200ms), std::vector<std::uint8_t>{proto::kRelayHello});
  rig.clock->advance(40ms);
  rig.relay.send(rig.side->address, pong());
  rig.side->receive(200ms);
  auto& r = *rig.side->state().relay;
  EXPECT_TRUE(r.registered && r.answered_once);
  EXPECT_EQ(r.rtt, Duration(40ms));
  EXPECT_FALSE(r.ping_sent);
  rig.clock->advance(460ms);
  rig.side->manager->tick();  // ping at 500 ms after the hello
  rig.clock->advance(20ms);
  rig.relay.send(rig.side->address, pong());
  rig.side->receive(200ms);
  EXPECT_EQ(r.rtt, Duration((3 * 40ms + 20ms) / 4));
  EXPECT_EQ(rig.side->manager->path_status().rtt, Duration(40ms));  // published on the next round
  rig.side->manager->tick();
  EXPECT_EQ(rig.side->manager->path_status().rtt, Duration(35ms));
}

// A direct path's round trip from LAN proofs and from probe replies alike: the first sample, then
// (7 × old + sample) / 8 in nanoseconds, rounded down.
TEST(PathSocket, DirectRoundTripsAreSmoothedBySevenEighths) {
  enum class Way { lan_proof, probe_reply };
  struct Step {
    Duration sample;  // negative: answered "before" it was asked, which counts as zero
    Duration smoothed;
  };
  const Step steps[] = {
      {40ms, 40ms},
      {120ms, 50ms},
      {1ns, 43'750'000ns},  // 43,750,000.125 ns
      {-100ms, 38'281'250ns},
  };
  for (const Way way : {Way::lan_proof, Way::probe_reply}) {
    SCOPED_TRACE(way == Way::lan_proof ? "LAN proof" : "probe reply");
    Rig rig;
    if (way == Way::probe_reply) {  // as a public address is: probed, not challenged
      auto& path = rig.side->state().direct.at(0);
      path.cls = PathClass::is_public;
      path.needs_proof = false;
    }
    const auto answer = [&](const Datagram& asked) {
      if (way == Way::probe_reply) {
        const auto probe = proto::parse_path_probe(asked.bytes).value();
        return proto::encode_path_probe(proto::kPathProbeReply, probe.id, rig.tag);
      }
      const auto c = std::get<proto::LanChallenge>(proto::parse_lan_auth_frame(asked.bytes));
      const auto msg = proto::lan_proof_message(c.nonce, c.tag, rig.own->public_key(), rig.peer_key.public_key());
      return proto::encode_lan_auth_frame(proto::LanProof{c.nonce, rig.peer_key.sign(msg)});
    };
    const auto start = rig.clock->now();
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      const auto sent = start + i * 2s;  // past the probe interval each time
      rig.clock->set(sent);
      rig.side->manager->tick();
      const auto asked = rig.peer.take(200ms);
      ASSERT_EQ(asked.size(), 1u) << i;
      ASSERT_EQ(asked[0].kind(), way == Way::lan_proof ? proto::kLanChallenge : proto::kPathProbe);
      rig.clock->set(sent + steps[i].sample);
      rig.peer.send(rig.side->address, answer(asked[0]));
      rig.side->receive(200ms);
      rig.side->manager->tick();
      EXPECT_EQ(rig.side->manager->path_status().rtt, steps[i].smoothed) << i;
    }
  }
}

}  // namespace
}  // namespace tw::transport::testing
