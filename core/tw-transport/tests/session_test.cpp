/*
 * Runs both ends of a transport session on one io_context over loopback, from binding and swapping
 * candidates to connecting, accepting and checking identities. The viewer's connect() succeeds
 * only after the host has acknowledged it, so the host side is spawned as a separate coroutine
 * while the test body awaits the viewer. The fixture supplies keys, short timeouts and a shared
 * list of diagnostics that sessions append to. The last tests replace the host session with a bare
 * QUIC endpoint and a script, to show how the viewer reports a missing or malformed
 * acknowledgement.
 */
#include "tw/transport/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic_fixture.hpp"
#include "tw/common/labels.hpp"

namespace tw::transport {
namespace {

using namespace testing;

const proto::SessionId kSession{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class Session : public ::testing::Test {
protected:
  asio::io_context ioc;
  std::shared_ptr<const crypto::SigningKey> host_key = std::make_shared<const crypto::SigningKey>(key_from(0x41));
  std::shared_ptr<const crypto::SigningKey> viewer_key = std::make_shared<const crypto::SigningKey>(key_from(0x42));
  // A valid key that belongs to neither side, so a check against it fails on identity and not on
  // format.
  crypto::SigningKey stranger = key_from(0x43);
  std::vector<std::string> diagnostics;

  // Builds the options for one side: `role` selects its own key, and `peer` is the key it expects
  // from the other side. The callback captures the fixture, which therefore has to outlive the
  // sessions.
  TransportOptions options(proto::Role role, const crypto::Ed25519PublicKey& peer) {
    auto o = TransportOptions::make(role == proto::Role::host ? host_key : viewer_key, role, kSession, peer);
    // Port 0 lets the system choose a free port, so host and viewer can share the address.
    o.bind = {asio::ip::make_address("127.0.0.1"), 0};
    o.loopback_candidates = true;
    // Both waits are short because some tests sit through them: an unacknowledged viewer gives up
    // after 500 ms, and one without a usable path waits 300 ms before it connects.
    o.ack_timeout = std::chrono::milliseconds(500);
    o.path_wait = std::chrono::milliseconds(300);
    o.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
    o.on_path_event = [](const PathEvent&) {};
    return o;
  }

  // Suspends only the calling coroutine. A blocking sleep would stall the io_context and with it
  // both ends of the connection.
  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(ioc);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
  }
};

TEST_F(Session, HostAcceptsViewerOverThePathSocket) {
  run(ioc, [&]() -> asio::awaitable<void> {
    auto host =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::host, viewer_key->public_key()));
    auto viewer =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::viewer, host_key->public_key()));
    CO_ASSERT(host && viewer);
    const auto hc = (*host)->local_candidates(), vc = (*viewer)->local_candidates();
    CO_ASSERT(!hc.empty() && !vc.empty());
    EXPECT_TRUE(std::all_of(hc.begin(), hc.end(), [](const auto& e) { return e.address().is_v4(); }));
    (*host)->add_remote_candidates(vc);
    (*viewer)->add_remote_candidates(hc);

    std::shared_ptr<Connection> host_conn;
    bool accepted = false;
    // The closure is a named local because the coroutine reaches its captures through it, so it
    // must live until the coroutine finishes.
    auto accepting = [&]() -> asio::awaitable<void> {
      auto c = co_await (*host)->accept();
      EXPECT_TRUE(c) << (c ? "" : c.error().text());
      if (c) host_conn = *c;
      // Set on failure too, so that the polling loop below ends and the assertion on `host_conn`
      // reports the problem.
      accepted = true;
    };
    asio::co_spawn(ioc, accepting(), asio::detached);
    auto conn = co_await (*viewer)->connect();
    CO_ASSERT(conn);
    // The viewer can return from connect() before the host's coroutine has resumed from accept(),
    // so `host_conn` may not be set yet.
    while (!accepted) {
      co_await sleep(std::chrono::milliseconds(1));
    }
    CO_ASSERT(host_conn);

    EXPECT_TRUE((*viewer)->path_status().usable()) << "the LAN path was proven";
    EXPECT_EQ(peer_identity_key(*host_conn), viewer_key->public_key());
    EXPECT_EQ(peer_identity_key(**conn), host_key->public_key());
    // Both ends derive the binding from the same TLS session, so the values must be equal.
    auto a = export_channel_binding(*host_conn), b = export_channel_binding(**conn);
    CO_ASSERT(a && b);
    EXPECT_EQ(*a, *b);

    // A key check against someone else closes with code 1.
    auto mismatch = check_peer_identity(stranger.public_key(), *host_conn);
    CO_ASSERT(!mismatch);
    EXPECT_EQ(mismatch.error().text(), "peer identity mismatch");
    // The host side made the failed check, so the viewer sees the close as coming from its peer.
    auto info = co_await (*conn)->closed();
    EXPECT_EQ(info.origin, CloseInfo::Origin::peer);
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "identity mismatch");
  });
}

TEST_F(Session, RolesAreChecked) {
  run(ioc, [&]() -> asio::awaitable<void> {
    auto host =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::host, viewer_key->public_key()));
    auto viewer =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::viewer, host_key->public_key()));
    CO_ASSERT(host && viewer);
    // No candidates are exchanged: a call made in the wrong role has to return an error by itself,
    // without waiting for the other side.
    auto c = co_await (*host)->connect();
    auto a = co_await (*viewer)->accept();
    CO_ASSERT(!c && !a);
    EXPECT_EQ(c.error().text(), "connect() is for the viewer");
    EXPECT_EQ(a.error().text(), "accept() is for the host");
  });
}

TEST_F(Session, AHostWithAnotherKeyFailsTheHandshake) {
  run(ioc, [&]() -> asio::awaitable<void> {
    auto host =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::host, viewer_key->public_key()));
    // The viewer is told to expect the stranger's key while the host holds `host_key`, so the
    // handshake fails on the viewer's side.
    auto viewer =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::viewer, stranger.public_key()));
    CO_ASSERT(host && viewer);
    (*host)->add_remote_candidates((*viewer)->local_candidates());
    (*viewer)->add_remote_candidates((*host)->local_candidates());
    // The lambda is passed without being called, so co_spawn keeps the closure alive for as long
    // as the coroutine runs.
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { co_await (*host)->accept(); }, asio::detached);
    auto conn = co_await (*viewer)->connect();
    CO_ASSERT(!conn);
    // A result of 0 from rfind with position 0 means the text starts with the prefix; the rest of
    // the message is left open.
    EXPECT_EQ(conn.error().text().rfind("quic handshake: ", 0), 0u) << conn.error().text();
  });
}

// A viewer whose handshake completed while the host was busy, and that gave up waiting for the
// acknowledgement, is skipped: the host's accept goes on to the next viewer.
TEST_F(Session, AcceptSkipsAQueuedViewerThatGaveUp) {
  run(ioc, [&]() -> asio::awaitable<void> {
    auto host =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::host, viewer_key->public_key()));
    auto viewer =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::viewer, host_key->public_key()));
    CO_ASSERT(host && viewer);
    (*host)->add_remote_candidates((*viewer)->local_candidates());
    (*viewer)->add_remote_candidates((*host)->local_candidates());

    // nobody accepts: closes with code 2
    auto gave_up = co_await (*viewer)->connect();
    CO_ASSERT(!gave_up);
    EXPECT_EQ(gave_up.error().text(), "host did not acknowledge the connection");
    // the host's endpoint reads the close
    co_await sleep(std::chrono::milliseconds(100));

    // Starts as a failure only to have a value until the coroutine overwrites it.
    Result<std::shared_ptr<Connection>> accepted = fail("not yet");
    bool done = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          accepted = co_await (*host)->accept();
          done = true;
        },
        asio::detached);
    // The same viewer session connects again. The host now has the abandoned connection ahead of
    // this one, and its single accept() must pass over the first and return the second.
    auto conn = co_await (*viewer)->connect();
    EXPECT_TRUE(conn) << conn.error().text();
    while (!done) {
      co_await sleep(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(accepted) << accepted.error().text();
    CO_ASSERT(conn && accepted);
    // An absent close_info() shows that accept() returned the live connection and not the
    // abandoned one.
    EXPECT_FALSE((*accepted)->close_info());
    // The skipped connection leaves a trace only in the diagnostics, where the line carries the
    // code and reason the viewer closed with.
    EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(),
                        "rejected incoming connection: closed by peer (code 2): no acknowledgement"),
              diagnostics.end())
        << ::testing::PrintToString(diagnostics);
    (*conn)->close(0, "viewer left");
  });
}

// A host that completes the handshake and then does what `script` says instead of acknowledging.
// It has no path manager, so the viewer never sees a usable path and connects after its wait.
struct ScriptedHost {
  std::shared_ptr<UdpPacketSocket> socket;
  std::shared_ptr<QuicEndpoint> endpoint;
};

class Acknowledgement : public Session {
protected:
  // Connects a real viewer to a host that runs `script` after the handshake. `host_side` is filled
  // before the script starts, so the caller can inspect the host's end even when the viewer's
  // connect fails.
  asio::awaitable<Result<std::shared_ptr<Connection>>> connect_to_scripted(
      std::function<asio::awaitable<void>(std::shared_ptr<Connection>)> script,
      std::shared_ptr<Connection>& host_side) {
    ScriptedHost h;
    h.socket = loopback_socket(ioc);  // learns the viewer from its first datagram
    // The keys match on both sides, so the handshake succeeds and a failure can be put down to the
    // acknowledgement.
    auto ep =
        QuicEndpoint::create(ioc.get_executor(), h.socket, *server_tls_config(*host_key, viewer_key->public_key()));
    EXPECT_TRUE(ep);
    h.endpoint = *ep;
    auto viewer =
        co_await TransportSession::bind(ioc.get_executor(), options(proto::Role::viewer, host_key->public_key()));
    EXPECT_TRUE(viewer);
    const std::vector<asio::ip::udp::endpoint> candidates{*h.socket->local_addr()};
    (*viewer)->add_remote_candidates(candidates);
    auto serving = [&, ep = h.endpoint]() -> asio::awaitable<void> {
      auto c = co_await ep->accept();
      if (!c) co_return;
      host_side = *c;
      co_await script(*c);
    };
    asio::co_spawn(ioc, serving(), asio::detached);
    auto conn = co_await (*viewer)->connect();
    if (!conn && host_side) {
      // The viewer's close still has to travel to the host. Waiting for it here means close_info()
      // is set by the time the caller reads it.
      co_await host_side->closed();
    }
    co_return conn;
  }
};

TEST_F(Acknowledgement, ASilentHostIsClosedWithCodeTwo) {
  run(ioc, [&]() -> asio::awaitable<void> {
    std::shared_ptr<Connection> host_side;
    // The script returns at once, but `host_side` still holds the connection, so the viewer runs
    // into its own timeout instead of seeing a close from the host.
    auto silent = [](std::shared_ptr<Connection>) -> asio::awaitable<void> { co_return; };
    auto conn = co_await connect_to_scripted(silent, host_side);
    CO_ASSERT(!conn);
    EXPECT_EQ(conn.error().text(), "host did not acknowledge the connection");
    CO_ASSERT(host_side);
    auto info = host_side->close_info();
    CO_ASSERT(info);
    EXPECT_EQ(info->code, 2u);
    EXPECT_EQ(info->reason, "no acknowledgement");
  });
}

TEST_F(Acknowledgement, ShortOrWrongAcknowledgementsAreRefused) {
  // The viewer reads four bytes: "TWO" ends one short and gives an early eof, while "NOPE" has the
  // full length and fails on its content.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"TWO", "host did not accept this device: early eof"},
      {"NOPE", "host did not accept this device: bad acknowledgement"},
  };
  for (const auto& c : cases) {
    run(ioc, [&]() -> asio::awaitable<void> {
      std::shared_ptr<Connection> host_side;
      auto script = [&c](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
        auto s = co_await conn->open_uni();
        if (!s) co_return;
        co_await (*s)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
        co_await (*s)->finish();
        // Keeps the stream and connection handles alive until the viewer has read the bytes and
        // closed.
        co_await conn->closed();
      };
      auto conn = co_await connect_to_scripted(script, host_side);
      CO_ASSERT(!conn);
      EXPECT_EQ(conn.error().text(), c.error);
    });
  }
}

}  // namespace
}  // namespace tw::transport
