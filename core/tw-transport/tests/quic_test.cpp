#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic_fixture.hpp"
#include "quic_internal.hpp"
#include "quic_scripts.hpp"
#include "tw/common/labels.hpp"

namespace tw::transport {
namespace {

using namespace testing;

class Quic : public ::testing::Test {
protected:
  asio::io_context ioc;
  crypto::SigningKey host_key = key_from(0x10), viewer_key = key_from(0x20), stranger = key_from(0x30);

  std::unique_ptr<Pair> pinned_pair() {
    return make_pair(ioc, host_key, viewer_key, viewer_key.public_key(), host_key.public_key());
  }
};

TEST_F(Quic, HandshakeWithPinnedKeysAndChannelBinding) {
  auto p = pinned_pair();
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [h1, v1] = co_await connect(*p);
    CO_ASSERT(h1 && v1);
    EXPECT_TRUE(h1->is_server());
    EXPECT_FALSE(v1->is_server());
    auto host_sees = v1->peer_certificates();
    auto viewer_sees = h1->peer_certificates();
    CO_ASSERT(host_sees.size() == 1 && viewer_sees.size() == 1);
    EXPECT_EQ(ed25519_key_from_cert(host_sees[0]), host_key.public_key());
    EXPECT_EQ(ed25519_key_from_cert(viewer_sees[0]), viewer_key.public_key());

    auto a = h1->export_keying_material(labels::kExporter, {}, 32);
    auto b = v1->export_keying_material(labels::kExporter, {}, 32);
    CO_ASSERT(a && b);
    EXPECT_EQ(*a, *b);

    auto [h2, v2] = co_await connect(*p);
    CO_ASSERT(h2 && v2);
    auto c = v2->export_keying_material(labels::kExporter, {}, 32);
    CO_ASSERT(c);
    EXPECT_NE(*a, *c) << "each connection binds its own value";
    v1->close(0, "viewer left");
    v2->close(0, "viewer left");
  });
}

TEST_F(Quic, AWrongKeyOnEitherSideFailsTheHandshakeAndTheHostKeepsListening) {
  // The host expects the viewer's key; a stranger presents another one.
  auto p = pinned_pair();
  auto stranger_socket = loopback_socket(ioc);
  stranger_socket->set_peer(*p->host_socket->local_addr());
  auto stranger_tls = client_tls_config(stranger, host_key.public_key());
  auto stranger_ep = QuicEndpoint::create(ioc.get_executor(), stranger_socket, *stranger_tls);
  ASSERT_TRUE(stranger_ep);
  // A viewer that expects someone else as host.
  auto wary_socket = loopback_socket(ioc);
  wary_socket->set_peer(*p->host_socket->local_addr());
  auto wary_tls = client_tls_config(viewer_key, stranger.public_key());
  auto wary_ep = QuicEndpoint::create(ioc.get_executor(), wary_socket, *wary_tls);
  ASSERT_TRUE(wary_ep);

  run(ioc, [&]() -> asio::awaitable<void> {
    std::shared_ptr<Connection> accepted;
    bool accept_done = false;
    auto accepting = [&]() -> asio::awaitable<void> {
      auto c = co_await p->host->accept();
      if (c) accepted = *c;
    };
    asio::co_spawn(ioc, accepting(), [&](std::exception_ptr) { accept_done = true; });

    p->host_socket->set_peer(*stranger_socket->local_addr());
    auto refused = co_await (*stranger_ep)->connect();
    CO_ASSERT(!refused);
    EXPECT_NE(refused.error().text().find("tls handshake failed"), std::string::npos) << refused.error().text();

    p->host_socket->set_peer(*wary_socket->local_addr());
    auto refusing = co_await (*wary_ep)->connect();
    CO_ASSERT(!refusing);
    EXPECT_EQ(refusing.error().text(), "the peer's certificate was refused");

    EXPECT_FALSE(accept_done) << "a failed handshake does not end accept";
    asio::steady_timer t(ioc);
    while (p->diagnostics.size() < 2) {  // the second refusal reaches the host with the viewer's close
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    for (const auto& d : p->diagnostics) EXPECT_EQ(d.rfind("rejected incoming connection: ", 0), 0u) << d;

    // The right viewer still gets in on the same endpoint.
    p->host_socket->set_peer(*p->viewer_socket->local_addr());
    auto ok = co_await p->viewer->connect();
    CO_ASSERT(ok);
    while (!accept_done) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT(accepted);
    EXPECT_EQ(ed25519_key_from_cert(accepted->peer_certificates().at(0)), viewer_key.public_key());
  });
}

TEST_F(Quic, EmptyAndGarbageDatagramsAreDroppedAndTheHostStillAccepts) {
  auto p = pinned_pair();
  const std::uint8_t garbage[] = {0xc0, 0, 0, 0, 1, 8, 1, 2};
  p->viewer_socket->try_send({});
  p->viewer_socket->try_send(garbage);
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [h, v] = co_await connect(*p);
    CO_ASSERT(h && v);
  });
}

TEST_F(Quic, ManyConcurrentStreamsBeyondTheInitialLimitInBothDirections) {
  auto p = pinned_pair();
  constexpr int kStreams = 250;  // 2.5 times the peer's limit of 100 open streams
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [host, viewer] = co_await connect(*p);
    CO_ASSERT(host && viewer);
    asio::co_spawn(ioc, echo_streams(host), asio::detached);

    int echoed = 0, received = 0;
    auto one_echo = [&](int i) -> asio::awaitable<void> {
      auto s = co_await viewer->open_bi();
      EXPECT_TRUE(s);
      if (!s) co_return;
      std::vector<std::uint8_t> msg(1000 + i);
      fill_pattern(msg, i, 0);
      EXPECT_TRUE(co_await s->send->write_all(msg));
      EXPECT_TRUE(co_await s->send->finish());
      auto back = co_await s->recv->read_to_end(1 << 20);
      EXPECT_TRUE(back && *back == msg) << "stream " << i;
      ++echoed;
    };
    // Host-to-viewer unidirectional streams, read concurrently by the viewer.
    auto one_uni = [&](int i) -> asio::awaitable<void> {
      auto s = co_await host->open_uni();
      EXPECT_TRUE(s);
      if (!s) co_return;
      std::vector<std::uint8_t> msg(3000);
      fill_pattern(msg, 1000 + i, 0);
      EXPECT_TRUE(co_await (*s)->write_all(msg));
      EXPECT_TRUE(co_await (*s)->finish());
      auto done = co_await (*s)->acknowledged_or_stopped();
      EXPECT_TRUE(done && !*done);
    };
    // Coroutine lambdas keep their captures in the closure: it must outlive every call.
    auto reader = [&](std::unique_ptr<RecvStream> st) -> asio::awaitable<void> {
      auto data = co_await st->read_to_end(1 << 20);
      EXPECT_TRUE(data && data->size() == 3000);
      ++received;
    };
    auto read_unis = [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kStreams; ++i) {
        auto r = co_await viewer->accept_uni();
        if (!r) co_return;
        asio::co_spawn(ioc, reader(std::move(*r)), asio::detached);
      }
    };
    asio::co_spawn(ioc, read_unis(), asio::detached);
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ioc, one_echo(i), asio::detached);
      asio::co_spawn(ioc, one_uni(i), asio::detached);
    }
    asio::steady_timer t(ioc);
    while (echoed < kStreams || received < kStreams) {
      t.expires_after(2ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    viewer->close(0, "viewer left");
  });
}

// Whatever the reader's buffer, bytes that land straight in a waiting reader's buffer and bytes
// that wait in the stream's blocks arrive identical and in order, and reading them returns the
// peer's credit (a stream far beyond its window completes).
TEST_F(Quic, BulkStreamArrivesByteIdentical) {
  struct Case {
    std::size_t reader;
    std::uint64_t total;
  };
  const Case cases[] = {{100000, 64ull << 20}, {1000, 4ull << 20}, {2ull << 20, 16ull << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE("a reader of " + std::to_string(c.reader) + " bytes");
    auto p = pinned_pair();
    const std::uint64_t total = c.total;
    run(ioc, [&]() -> asio::awaitable<void> {
      auto [host, viewer] = co_await connect(*p);
      CO_ASSERT(host && viewer);
      auto sender = [&]() -> asio::awaitable<void> {
        auto s = co_await host->open_uni();
        EXPECT_TRUE(s);
        if (!s) co_return;
        std::vector<std::uint8_t> block(256 * 1024 + 7);  // odd size: blocks straddle chunk edges
        for (std::uint64_t off = 0; off < total;) {
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), total - off));
          fill_pattern(std::span(block.data(), n), 42, off);
          EXPECT_TRUE(co_await (*s)->write_all(std::span(block.data(), n)));
          off += n;
        }
        EXPECT_TRUE(co_await (*s)->finish());
      };
      asio::co_spawn(ioc, sender(), asio::detached);
      auto r = co_await viewer->accept_uni();
      CO_ASSERT(r);
      std::vector<std::uint8_t> buf(c.reader);
      std::uint64_t got = 0;
      bool identical = true;
      for (;;) {
        auto n = co_await (*r)->read_some(buf);
        CO_ASSERT(n);
        if (*n == 0) break;
        identical &= matches_pattern(std::span(buf.data(), *n), 42, got);
        got += *n;
      }
      EXPECT_EQ(got, total);
      EXPECT_TRUE(identical);
      const auto stats = host->stats();
      EXPECT_GT(stats.sent_packets, total / 1500);
      EXPECT_GT(stats.smoothed_rtt.count(), 0);
      // A deadline already due is handled at once, again and again while that sends packets: it
      // goes to the timer (a reactor pass and two system calls) only after a handling that sent
      // nothing, which a transfer that flows never needs.
      EXPECT_EQ(detail::ConnectionAccess::of(*host).due_on_timer, 0u);
      EXPECT_EQ(detail::ConnectionAccess::of(*viewer).due_on_timer, 0u);
    });
  }
}

TEST_F(Quic, DatagramsBothWays) {
  auto p = pinned_pair();
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [host, viewer] = co_await connect(*p);
    CO_ASSERT(host && viewer);
    CO_ASSERT(viewer->max_datagram_size() >= 1000);
    const std::vector<std::uint8_t> mouse{0xA1, 1, 2, 3, 4, 5, 6, 7, 8};
    CO_ASSERT(viewer->send_datagram(mouse));
    auto got = co_await host->read_datagram();
    CO_ASSERT(got);
    EXPECT_EQ(*got, mouse);
    std::vector<std::uint8_t> big(host->max_datagram_size(), 0xA2);
    CO_ASSERT(host->send_datagram(big));
    auto back = co_await viewer->read_datagram();
    CO_ASSERT(back);
    EXPECT_EQ(*back, big);
    big.push_back(0);
    EXPECT_FALSE(host->send_datagram(big)) << "one byte more than fits is refused, never fragmented";
  });
}

TEST_F(Quic, StreamEndingsResetStopAndAcknowledgement) {
  auto p = pinned_pair();
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [host, viewer] = co_await connect(*p);
    CO_ASSERT(host && viewer);
    const std::vector<std::uint8_t> three{1, 2, 3};

    // A finished stream is acknowledged; reading four bytes from three is an early end.
    auto s1 = co_await host->open_uni();
    CO_ASSERT(s1);
    auto ok1 = co_await (*s1)->write_all(three);
    CO_ASSERT(ok1);
    auto ok2 = co_await (*s1)->finish();
    CO_ASSERT(ok2);
    auto r1 = co_await viewer->accept_uni();
    CO_ASSERT(r1);
    std::uint8_t four[4];
    auto short_read = co_await (*r1)->read_exact(four);
    CO_ASSERT(!short_read);
    EXPECT_EQ(short_read.error().kind, io::IoError::Kind::unexpected_eof);
    auto ack = co_await (*s1)->acknowledged_or_stopped();
    CO_ASSERT(ack);
    EXPECT_FALSE(ack->has_value());

    // A reset reaches the reader with its code.
    auto s2 = co_await host->open_uni();
    CO_ASSERT(s2);
    auto ok3 = co_await (*s2)->write_all(three);
    CO_ASSERT(ok3);
    auto r2 = co_await viewer->accept_uni();
    CO_ASSERT(r2);
    (*s2)->reset(7);
    auto all = co_await (*r2)->read_to_end(100);
    CO_ASSERT(!all);
    EXPECT_EQ(all.error().kind, io::IoError::Kind::reset);
    EXPECT_NE(all.error().text.find("code 7"), std::string::npos) << all.error().text;

    // A stop reaches the sender with its code.
    auto s3 = co_await host->open_uni();
    CO_ASSERT(s3);
    auto ok4 = co_await (*s3)->write_all(three);
    CO_ASSERT(ok4);
    auto r3 = co_await viewer->accept_uni();
    CO_ASSERT(r3);
    (*r3)->stop(9);
    auto stopped = co_await (*s3)->acknowledged_or_stopped();
    CO_ASSERT(stopped);
    EXPECT_EQ(*stopped, std::optional<std::uint64_t>(9));

    // A limit on read_to_end.
    auto s4 = co_await viewer->open_bi();
    CO_ASSERT(s4);
    std::vector<std::uint8_t> ten(10, 1);
    auto ok5 = co_await s4->send->write_all(ten);
    CO_ASSERT(ok5);
    auto ok6 = co_await s4->send->finish();
    CO_ASSERT(ok6);
    auto r4 = co_await host->accept_bi();
    CO_ASSERT(r4);
    auto over = co_await r4->recv->read_to_end(9);
    EXPECT_FALSE(over);
  });
}

TEST_F(Quic, CloseCodeAndReasonReachThePeer) {
  auto p = pinned_pair();
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [host, viewer] = co_await connect(*p);
    CO_ASSERT(host && viewer);
    auto pending = co_await host->open_bi();  // a waiter that the close must wake
    CO_ASSERT(pending);
    auto reading = [&]() -> asio::awaitable<void> {
      auto r = co_await viewer->accept_uni();
      EXPECT_FALSE(r);
    };
    bool reader_done = false;
    asio::co_spawn(ioc, reading(), [&](std::exception_ptr) { reader_done = true; });
    host->close(0, "session ended");
    auto info = co_await viewer->closed();
    EXPECT_EQ(info.origin, CloseInfo::Origin::peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "session ended");
    EXPECT_EQ(info.text(), "closed by peer (code 0): session ended");
    auto local = host->close_info();
    CO_ASSERT(local);
    EXPECT_EQ(local->origin, CloseInfo::Origin::local);
    asio::steady_timer t(ioc);
    while (!reader_done) {
      t.expires_after(1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    const std::vector<std::uint8_t> ten(10);
    auto w = co_await pending->send->write_all(ten);
    EXPECT_FALSE(w);
    EXPECT_FALSE(viewer->send_datagram(std::vector<std::uint8_t>(3)));
  });
}

TEST_F(Quic, EveryPacketSentHasTheFixedBit) {
  // Each new connection draws afresh whether to grease the bit: try enough of them that an
  // unforced draw would show.
  for (int round = 0; round < 24; ++round) {
    auto hs = loopback_socket(ioc), vs = loopback_socket(ioc);
    vs->set_peer(*hs->local_addr());
    hs->set_peer(*vs->local_addr());
    auto hcheck = std::make_shared<TapSocket>(hs), vcheck = std::make_shared<TapSocket>(vs);
    auto host = QuicEndpoint::create(ioc.get_executor(), hcheck, *server_tls_config(host_key, viewer_key.public_key()));
    auto viewer =
        QuicEndpoint::create(ioc.get_executor(), vcheck, *client_tls_config(viewer_key, host_key.public_key()));
    ASSERT_TRUE(host && viewer);
    run(ioc, [&]() -> asio::awaitable<void> {
      auto accepting = [&]() -> asio::awaitable<void> {
        auto c = co_await (*host)->accept();
        if (!c) co_return;
        auto s = co_await (*c)->accept_uni();
        if (!s) co_return;
        co_await (*s)->read_to_end(1 << 20);
        (*c)->close(0, "session ended");
      };
      asio::co_spawn(ioc, accepting(), asio::detached);
      auto v = co_await (*viewer)->connect();
      CO_ASSERT(v);
      auto s = co_await (*v)->open_uni();
      CO_ASSERT(s);
      const std::vector<std::uint8_t> bytes(20000, 5);
      co_await (*s)->write_all(bytes);
      co_await (*s)->finish();
      co_await (*v)->closed();
    });
    EXPECT_GT(hcheck->sent, 0);
    EXPECT_GT(vcheck->sent, 0);
    EXPECT_EQ(hcheck->without_bit + vcheck->without_bit, 0) << "round " << round;
  }
}

TEST_F(Quic, NeitherEndOffersToGreaseTheQuicBit) {
  // Each end's transport parameters as the other end decoded them from its handshake.
  auto p = pinned_pair();
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [host, viewer] = co_await connect(*p);
    CO_ASSERT(host && viewer);
    for (const auto* c : {host.get(), viewer.get()}) {
      const auto* params = ngtcp2_conn_get_remote_transport_params(detail::ConnectionAccess::of(*c).conn);
      CO_ASSERT(params);
      EXPECT_EQ(params->grease_quic_bit, 0) << (c == host.get() ? "the viewer offers it" : "the host offers it");
    }
  });
}

// A sender that floods the host with streams it never takes. Each stream carries 256 KiB; 150 of
// them are more than the 100 the host lets the viewer have open at once.
constexpr int kFloodStreams = 150;
constexpr std::size_t kFloodBytes = 256 * 1024;

TEST_F(Quic, PeerStreamsResetBeforeTheyAreTakenHoldNothing) {
  auto p = pinned_pair();
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [host, viewer] = co_await connect(*p);
        CO_ASSERT(host && viewer);
        const std::vector<std::uint8_t> block(kFloodBytes, 0x33);
        std::uint64_t baseline = 0;
        for (int i = 0; i < kFloodStreams; ++i) {
          auto s = co_await viewer->open_uni();
          CO_ASSERT(s);
          CO_ASSERT(co_await (*s)->write_all(block));
          // Reset only once the host holds the bytes.
          auto arriving = eventually([&] { return host->stats().unread_bytes >= kFloodBytes; }, 10s);
          const bool arrived = co_await std::move(arriving);
          CO_ASSERT(arrived);
          (*s)->reset(5);
          auto freeing = eventually([&] { return host->stats().unread_bytes == 0; }, 5s);
          const bool freed = co_await std::move(freeing);
          CO_ASSERT(freed);  // the bytes of a reset stream are let go
          if (i == 0) baseline = host->stats().library_bytes;
        }
        EXPECT_LT(host->stats().library_bytes, baseline + 16 * 1024) << "from " << baseline;

        // The host still serves streams it does take.
        asio::co_spawn(ioc, echo_streams(host), asio::detached);
        auto echo = co_await viewer->open_bi();
        CO_ASSERT(echo);
        CO_ASSERT(co_await echo->send->write_all(block));
        CO_ASSERT(co_await echo->send->finish());
        auto back = co_await echo->recv->read_to_end(1 << 20);
        EXPECT_TRUE(back && *back == block);
      },
      60s);
}

TEST_F(Quic, PeerStreamsNobodyTakesStayWithinTheBudget) {
  auto p = pinned_pair();
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [host, viewer] = co_await connect(*p);
        CO_ASSERT(host && viewer);
        const std::vector<std::uint8_t> block(kFloodBytes, 0x44);
        int refused = 0;
        std::uint64_t most = 0;
        for (int i = 0; i < kFloodStreams; ++i) {
          auto s = co_await viewer->open_uni();
          CO_ASSERT(s);
          CO_ASSERT(co_await (*s)->write_all(block));
          CO_ASSERT(co_await (*s)->finish());
          auto end = co_await (*s)->acknowledged_or_stopped();
          CO_ASSERT(end);
          if (end->has_value()) ++refused;
          most = std::max(most, host->stats().unread_bytes);
        }
        EXPECT_LE(most, quic_transport_config().incoming_budget);
        // Streams within the budget wait to be taken; the rest were refused and gave their slots back.
        const std::uint64_t kept = quic_transport_config().incoming_budget / kFloodBytes;
        EXPECT_EQ(refused, kFloodStreams - static_cast<int>(kept));
        auto first = co_await host->accept_uni();
        CO_ASSERT(first);
        auto data = co_await (*first)->read_to_end(1 << 20);
        EXPECT_TRUE(data && *data == block) << "a kept stream is whole";
      },
      60s);
}

TEST_F(Quic, OneStreamPerFrameLeavesNothingBehind) {
  // The host sends each frame on a stream of its own; the viewer's state must not grow with the
  // number of frames.
  auto p = pinned_pair();
  constexpr int kWarmUp = 300, kFrames = 3000;
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [host, viewer] = co_await connect(*p);
        CO_ASSERT(host && viewer);
        auto send_frames = [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> frame(3000, 0x55);
          for (int i = 0; i < kWarmUp + kFrames; ++i) {
            auto s = co_await host->open_uni();
            if (!s) co_return;
            co_await (*s)->write_all(frame);
            co_await (*s)->finish();
          }
        };
        asio::co_spawn(ioc, send_frames(), asio::detached);
        std::uint64_t after_warm_up = 0;
        for (int i = 0; i < kWarmUp + kFrames; ++i) {
          auto r = co_await viewer->accept_uni();
          CO_ASSERT(r);
          auto frame = co_await (*r)->read_to_end(1 << 20);
          CO_ASSERT(frame && frame->size() == 3000);
          if (i + 1 == kWarmUp) after_warm_up = viewer->stats().library_bytes;
        }
        const auto grown =
            static_cast<std::int64_t>(viewer->stats().library_bytes) - static_cast<std::int64_t>(after_warm_up);
        EXPECT_LT(grown, 16 * 1024) << "over " << kFrames << " frames";
      },
      60s);
}

TEST_F(Quic, ACloseLostOnTheWayStillReachesThePeer) {
  // The viewer's first close never arrives; the host learns of it when it next speaks (its
  // keep-alive) and the viewer answers with the close again.
  auto p = pinned_pair();
  auto tap = std::make_shared<TapSocket>(p->viewer_socket);
  auto viewer_ep = QuicEndpoint::create(ioc.get_executor(), tap, *client_tls_config(viewer_key, host_key.public_key()));
  ASSERT_TRUE(viewer_ep);
  p->viewer = *viewer_ep;
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [host, viewer] = co_await connect(*p);
        CO_ASSERT(host && viewer);
        int dropped = 0;
        tap->drop_sent = [&](std::span<const std::uint8_t>) { return dropped++ == 0; };
        viewer->close(0, "viewer left");
        bool seen = false;
        auto watch = [&]() -> asio::awaitable<void> {
          auto info = co_await host->closed();
          EXPECT_EQ(info.origin, CloseInfo::Origin::peer);
          EXPECT_EQ(info.reason, "viewer left");
          seen = true;
        };
        asio::co_spawn(ioc, watch(), asio::detached);
        auto wait = eventually([&] { return seen; }, 8s);
        const bool in_time = co_await std::move(wait);
        EXPECT_TRUE(in_time) << "the host never heard the close";
        EXPECT_GE(dropped, 2) << "the close went out again";
      },
      30s);
}

TEST_F(Quic, AFloodOfRefusedAttemptsIsCountedNotLoggedLineByLine) {
  auto p = pinned_pair();
  // Initial packets of 1200 bytes that no key decrypts: each one is a refused connection attempt.
  std::vector<std::uint8_t> junk(1200, 0x5c);
  junk[0] = 0xc0;  // long header, Initial
  junk[1] = junk[2] = junk[3] = 0;
  junk[4] = 1;      // version 1
  junk[5] = 16;     // destination id length; the id follows
  junk[22] = 0;     // no source id
  junk[23] = 0;     // no token
  junk[24] = 0x44;  // length 1152
  junk[25] = 0x80;
  for (int i = 0; i < 500; ++i) {
    junk[6] = static_cast<std::uint8_t>(i);
    junk[7] = static_cast<std::uint8_t>(i >> 8);
    p->viewer_socket->try_send(junk);
  }
  run(ioc, [&]() -> asio::awaitable<void> {
    // The host still takes the real viewer afterwards.
    auto [h, v] = co_await connect(*p);
    CO_ASSERT(h && v);
  });
  ASSERT_FALSE(p->diagnostics.empty()) << "the junk was taken for connection attempts";
  // Ten lines and then a summary per 10 s period; a slow machine may take more than one period
  // over the 500 attempts, but never writes a line for each.
  EXPECT_LE(p->diagnostics.size(), 40u);
  for (const auto& d : p->diagnostics) EXPECT_EQ(d.rfind("rejected incoming connection: ", 0), 0u) << d;
}

TEST_F(Quic, APausedDownloadHoldsBackOnlyItsOwnStream) {
  // The host writes a 64 MiB download that the viewer stops reading; a listing, a small download
  // and video frames still go through on the same connection, and the download resumes whole.
  auto p = pinned_pair();
  constexpr std::uint64_t kBig = 64ull << 20;
  constexpr std::size_t kSmall = 200'000;
  constexpr int kFrames = 30;
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [host, viewer] = co_await connect(*p);
        CO_ASSERT(host && viewer);
        // The host answers each request stream with the pattern: the big download on the first.
        auto serve = [&]() -> asio::awaitable<void> {
          for (std::uint64_t seed = 1;; ++seed) {
            auto st = co_await host->accept_bi();
            if (!st) co_return;
            auto answer = [](BiStream s, std::uint64_t seed, std::uint64_t size) -> asio::awaitable<void> {
              co_await s.recv->read_to_end(1024);
              std::vector<std::uint8_t> block(1 << 16);
              for (std::uint64_t at = 0; at < size; at += block.size()) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
                fill_pattern(std::span(block.data(), n), seed, at);
                if (!co_await s.send->write_all(std::span(block.data(), n))) co_return;
              }
              co_await s.send->finish();
            };
            const std::uint64_t size = seed == 1 ? kBig : seed == 2 ? 300 : kSmall;
            asio::co_spawn(ioc, answer(std::move(*st), seed, size), asio::detached);
          }
        };
        asio::co_spawn(ioc, serve(), asio::detached);
        auto request = [&]() -> asio::awaitable<Result<BiStream>> {
          auto st = co_await viewer->open_bi();
          if (st) {
            co_await st->send->finish();
          }
          co_return st;
        };
        // The download: read a little, then pause while the host has far more to send.
        auto big = co_await request();
        CO_ASSERT(big);
        std::vector<std::uint8_t> head(1 << 16);
        CO_ASSERT(co_await big->recv->read_exact(head));
        auto host_sends_all = eventually([&] { return host->stats().bytes_in_flight == 0; }, 5s);
        const bool host_ahead = co_await std::move(host_sends_all);
        CO_ASSERT(host_ahead);

        auto frames = [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> frame(20'000, 0x77);
          for (int i = 0; i < kFrames; ++i) {
            auto s = co_await host->open_uni();
            if (!s) co_return;
            if (!co_await (*s)->write_all(frame)) co_return;
            co_await (*s)->finish();
          }
        };
        asio::co_spawn(ioc, frames(), asio::detached);
        auto listing = co_await request();
        CO_ASSERT(listing);
        auto small = co_await request();
        CO_ASSERT(small);
        auto others = [&]() -> asio::awaitable<bool> {
          auto l = co_await listing->recv->read_to_end(1 << 20);
          auto d = co_await small->recv->read_to_end(1 << 20);
          if (!l || l->size() != 300 || !matches_pattern(*l, 2, 0)) co_return false;
          if (!d || d->size() != kSmall || !matches_pattern(*d, 3, 0)) co_return false;
          for (int i = 0; i < kFrames; ++i) {
            auto f = co_await viewer->accept_uni();
            if (!f) co_return false;
            auto bytes = co_await (*f)->read_to_end(1 << 20);
            if (!bytes || bytes->size() != 20'000) co_return false;
          }
          co_return true;
        };
        bool through = false, finished = false;
        asio::co_spawn(ioc, others(), [&](std::exception_ptr, bool ok) {
          through = ok;
          finished = true;
        });
        auto others_finish = eventually([&] { return finished; }, 10s);
        const bool in_time = co_await std::move(others_finish);
        CO_ASSERT(in_time);  // stuck behind the paused download
        EXPECT_TRUE(through);

        // The download resumes and arrives whole.
        std::vector<std::uint8_t> buf(1 << 16);
        std::uint64_t got = head.size();
        bool identical = matches_pattern(head, 1, 0);
        for (;;) {
          auto n = co_await big->recv->read_some(buf);
          CO_ASSERT(n);
          if (*n == 0) break;
          identical = identical && matches_pattern(std::span(buf.data(), *n), 1, got);
          got += *n;
        }
        EXPECT_EQ(got, kBig);
        EXPECT_TRUE(identical);
      },
      120s);
}

TEST_F(Quic, AHandshakeOutlastsATenSecondBlackout) {
  // Nothing the viewer sends arrives for 10.5 s; its next retransmission (a short probe timeout
  // doubled each time) comes at about 11.5 s and completes the handshake. Only the idle timeout
  // and the caller's own waits bound a connection attempt.
  auto p = pinned_pair();
  auto tap = std::make_shared<TapSocket>(p->viewer_socket);
  QuicConfig cfg = quic_transport_config();
  cfg.initial_rtt = 30ms;
  auto viewer_ep =
      QuicEndpoint::create(ioc.get_executor(), tap, *client_tls_config(viewer_key, host_key.public_key()), cfg);
  ASSERT_TRUE(viewer_ep);
  p->viewer = *viewer_ep;
  const auto until = std::chrono::steady_clock::now() + 10500ms;
  tap->drop_sent = [&](std::span<const std::uint8_t>) { return std::chrono::steady_clock::now() < until; };
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::shared_ptr<Connection> host;  // kept open while the viewer looks
        asio::co_spawn(ioc, p->host->accept(), [&](std::exception_ptr, Result<std::shared_ptr<Connection>> c) {
          if (c) host = *c;
        });
        auto viewer = co_await p->viewer->connect();
        EXPECT_TRUE(viewer) << viewer.error().text();
        EXPECT_GE(std::chrono::steady_clock::now(), until);
      },
      40s);
}

TEST_F(Quic, PathMtuDiscoveryRaisesThePacketSize) {
  // Sending starts at 1200 bytes; over loopback a probe up to the configured bound succeeds and
  // later packets use it.
  auto p = pinned_pair();
  auto tap = std::make_shared<TapSocket>(p->host_socket);
  auto host_ep = QuicEndpoint::create(ioc.get_executor(), tap, *server_tls_config(host_key, viewer_key.public_key()));
  ASSERT_TRUE(host_ep);
  p->host = *host_ep;
  const std::size_t bound = quic_transport_config().max_tx_udp_payload;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [host, viewer] = co_await connect(*p);
    CO_ASSERT(host && viewer);
    auto receive = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto f = co_await viewer->accept_uni();
        if (!f) co_return;
        co_await (*f)->read_to_end(1 << 20);
      }
    };
    asio::co_spawn(ioc, receive(), asio::detached);
    // Video: a frame every 10 ms until a full-size packet went out, for at most 5 s.
    std::vector<std::uint8_t> frame(30'000, 0x66);
    asio::steady_timer t(ioc);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int full_before = 0;
    while (std::chrono::steady_clock::now() < deadline && full_before < 20) {
      auto s = co_await host->open_uni();
      CO_ASSERT(s);
      CO_ASSERT(co_await (*s)->write_all(frame));
      CO_ASSERT(co_await (*s)->finish());
      if (tap->above_1200 > 0) ++full_before;
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_GT(tap->above_1200, 20) << "no packet above 1200 bytes";
    EXPECT_LE(tap->largest, bound);
  });
}

TEST_F(Quic, LostPacketsAreCounted) {
  // Every 25th packet the host sends after the handshake is lost on the way: a bulk stream, and
  // datagrams. The count the rate logic reads follows what was dropped.
  auto p = pinned_pair();
  auto tap = std::make_shared<TapSocket>(p->host_socket);
  auto host_ep = QuicEndpoint::create(ioc.get_executor(), tap, *server_tls_config(host_key, viewer_key.public_key()));
  ASSERT_TRUE(host_ep);
  p->host = *host_ep;
  run(ioc, [&]() -> asio::awaitable<void> {
    auto [host, viewer] = co_await connect(*p);
    CO_ASSERT(host && viewer);
    int seen = 0, dropped = 0;
    tap->drop_sent = [&](std::span<const std::uint8_t>) {
      const bool drop = ++seen % 25 == 0;
      dropped += drop;
      return drop;
    };
    EXPECT_EQ(host->stats().lost_packets, 0u);
    std::vector<std::uint8_t> dgram(800, 0x21);
    for (int i = 0; i < 100; ++i) CO_ASSERT(host->send_datagram(dgram));
    std::vector<std::uint8_t> bulk(4 << 20, 0x42);
    auto send = [&]() -> asio::awaitable<void> {
      auto s = co_await host->open_uni();
      CO_ASSERT(s);
      CO_ASSERT(co_await (*s)->write_all(bulk));
      CO_ASSERT(co_await (*s)->finish());
      CO_ASSERT(co_await (*s)->acknowledged_or_stopped());
    };
    bool sent = false;
    asio::co_spawn(ioc, send(), [&](std::exception_ptr) { sent = true; });
    auto r = co_await viewer->accept_uni();
    CO_ASSERT(r);
    auto got = co_await (*r)->read_to_end(8 << 20);
    CO_ASSERT(got && *got == bulk);
    auto wait = eventually([&] { return sent; }, 10s);
    CO_ASSERT(co_await std::move(wait));
    const auto lost = host->stats().lost_packets;
    EXPECT_GE(lost, static_cast<std::uint64_t>(dropped) * 3 / 4) << dropped << " dropped";
    EXPECT_LE(lost, static_cast<std::uint64_t>(dropped) * 2) << dropped << " dropped";
  });
}

TEST_F(Quic, ASilentPeerEndsTheConnectionAtTheIdleDeadline) {
  // Nothing gets through either way once connected; only the connection's timer can end it, and it
  // ends it at the idle timeout, not before and not much after.
  auto p = pinned_pair();
  auto tap = std::make_shared<TapSocket>(p->viewer_socket);
  QuicConfig cfg = quic_transport_config();
  cfg.idle_timeout = 600ms;
  cfg.keep_alive = 10s;
  auto viewer_ep =
      QuicEndpoint::create(ioc.get_executor(), tap, *client_tls_config(viewer_key, host_key.public_key()), cfg);
  ASSERT_TRUE(viewer_ep);
  p->viewer = *viewer_ep;
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [host, viewer] = co_await connect(*p);
        CO_ASSERT(host && viewer);
        const auto silent = [](std::span<const std::uint8_t>) { return true; };
        tap->drop_sent = silent;
        tap->drop_received = silent;
        const auto t0 = std::chrono::steady_clock::now();
        const auto info = co_await viewer->closed();
        const auto after = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(info.origin, CloseInfo::Origin::idle_timeout) << info.text();
        EXPECT_GE(after, 550ms);
        EXPECT_LT(after, 1600ms);
      },
      10s);
}

TEST_F(Quic, ALostTailIsSentAgainByTheProbeTimer) {
  // Every packet of a short stream is lost, so no acknowledgement can reveal the loss; keep-alives
  // are far off. The sender's probe timeout sends the bytes again.
  QuicConfig cfg = quic_transport_config();
  cfg.keep_alive = 10s;
  auto p = pinned_pair();
  auto tap = std::make_shared<TapSocket>(p->host_socket);
  auto host_ep =
      QuicEndpoint::create(ioc.get_executor(), tap, *server_tls_config(host_key, viewer_key.public_key()), cfg);
  auto viewer_ep = QuicEndpoint::create(ioc.get_executor(), p->viewer_socket,
                                        *client_tls_config(viewer_key, host_key.public_key()), cfg);
  ASSERT_TRUE(host_ep && viewer_ep);
  p->host = *host_ep;
  p->viewer = *viewer_ep;
  run(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto [host, viewer] = co_await connect(*p);
        CO_ASSERT(host && viewer);
        int dropped = 0;
        tap->drop_sent = [&](std::span<const std::uint8_t>) { return dropped++ < 5; };
        std::vector<std::uint8_t> message(3000);
        fill_pattern(message, 7, 0);
        auto s = co_await host->open_uni();
        CO_ASSERT(s);
        CO_ASSERT(co_await (*s)->write_all(message));
        CO_ASSERT(co_await (*s)->finish());
        const auto t0 = std::chrono::steady_clock::now();
        auto r = co_await viewer->accept_uni();
        CO_ASSERT(r);
        auto got = co_await (*r)->read_to_end(1 << 20);
        CO_ASSERT(got);
        EXPECT_EQ(*got, message);
        EXPECT_GE(dropped, 5);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
      },
      10s);
}

TEST(LineLimiter, PassesABurstThenCountsAndSumsUpPerPeriod) {
  using namespace std::chrono;
  detail::LineLimiter limiter("rejected incoming connection: ", 2, seconds(10));
  const auto t0 = steady_clock::time_point{} + hours(1);
  struct Step {
    seconds at;
    const char* cause;
    std::vector<std::string> written;
  };
  const std::vector<Step> steps = {
      {seconds(0), "a", {"rejected incoming connection: a"}},
      {seconds(1), "b", {"rejected incoming connection: b"}},
      {seconds(2), "c", {}},
      {seconds(3), "d", {}},
      {seconds(11),
       "e",
       {"rejected incoming connection: 2 more in the last 11 s, the last: d", "rejected incoming connection: e"}},
      {seconds(12), "f", {"rejected incoming connection: f"}},
  };
  for (const auto& step : steps)
    EXPECT_EQ(limiter.offer(step.cause, t0 + step.at), step.written) << "at " << step.at.count() << " s";
  EXPECT_FALSE(limiter.summary_due()) << "nothing is held back";
  EXPECT_EQ(limiter.offer("g", t0 + seconds(13)), std::vector<std::string>{});
  ASSERT_TRUE(limiter.summary_due());
  EXPECT_EQ(*limiter.summary_due(), t0 + seconds(21));
  EXPECT_FALSE(limiter.flush(t0 + seconds(20)));
  EXPECT_EQ(limiter.flush(t0 + seconds(21)), "rejected incoming connection: 1 more in the last 10 s, the last: g");
  EXPECT_FALSE(limiter.summary_due());
}

}  // namespace
}  // namespace tw::transport
