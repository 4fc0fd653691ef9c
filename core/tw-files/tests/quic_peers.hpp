#pragma once
// A viewer and a host joined by a real QUIC connection over loopback UDP, each on its own thread:
// the host hands every stream the viewer opens to its file-stream harness, the viewer reaches it
// through `QuicFilesConnection`. The connection runs on plain packet sockets, or on the path
// sessions take: a `TransportSession` at each end, directly or through a relay.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/crypto/ed25519.hpp"
#include "tw/files/client.hpp"
#include "tw/files/server.hpp"
#include "tw/transport/peer_cert.hpp"
#include "tw/transport/quic.hpp"
#include "tw/transport/session.hpp"
#include "tw/transport/testing/session_ends.hpp"
#include "tw/transport/udp_packet_socket.hpp"

namespace tw::files::test {

/// The viewer session's connection as file transfer sees it.
class QuicFilesConnection : public FilesConnection {
public:
  explicit QuicFilesConnection(std::shared_ptr<tw::transport::Connection> c) : c_(std::move(c)) {}
  boost::asio::awaitable<tw::io::IoResult<BiStream>> open_files_stream() override {
    auto s = co_await c_->open_bi();
    if (!s) co_return std::unexpected(tw::io::IoError{tw::io::IoError::Kind::connection, s.error().text()});
    co_return BiStream{std::move(s->send), std::move(s->recv)};
  }
  tw::transport::Connection& connection() { return *c_; }

private:
  std::shared_ptr<tw::transport::Connection> c_;
};

/// One side's io_context on a thread of its own.
struct Side {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Side() {
    work.reset();
    io.stop();
    thread.join();
  }
  /// Runs `make()`'s awaitable on this side and waits for its result.
  template <class F>
  auto call(F make) {
    return boost::asio::co_spawn(io, make(), boost::asio::use_future).get();
  }
};

inline crypto::SigningKey key_from(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return crypto::SigningKey::from_seed(seed);
}

struct QuicPeers {
  /// On plain packet sockets.
  explicit QuicPeers(ServerConfig config, bool files_allowed = true) {
    auto host_key = key_from(1), viewer_key = key_from(2);
    host_socket = host.call([&]() -> boost::asio::awaitable<std::shared_ptr<tw::transport::UdpPacketSocket>> {
      co_return *tw::transport::UdpPacketSocket::bind(host.io.get_executor(),
                                                      {boost::asio::ip::make_address("127.0.0.1"), 0});
    });
    viewer_socket = viewer.call([&]() -> boost::asio::awaitable<std::shared_ptr<tw::transport::UdpPacketSocket>> {
      co_return *tw::transport::UdpPacketSocket::bind(viewer.io.get_executor(),
                                                      {boost::asio::ip::make_address("127.0.0.1"), 0});
    });
    auto host_addr = *host_socket->local_addr();
    auto viewer_addr = *viewer_socket->local_addr();
    host.call([&]() -> boost::asio::awaitable<void> {
      host_socket->set_peer(viewer_addr);
      auto tls = transport::server_tls_config(host_key, viewer_key.public_key());
      host_endpoint = *tw::transport::QuicEndpoint::create(host.io.get_executor(), host_socket, *tls);
      harness = std::make_unique<FilesStreamHarness>(host.io.get_executor(), std::move(config), files_allowed);
      co_return;
    });
    viewer.call([&]() -> boost::asio::awaitable<void> {
      viewer_socket->set_peer(host_addr);
      auto tls = transport::client_tls_config(viewer_key, host_key.public_key());
      viewer_endpoint = *tw::transport::QuicEndpoint::create(viewer.io.get_executor(), viewer_socket, *tls);
      co_return;
    });
    connect();
  }

  /// On the session path: each end a `TransportSession`, reaching the other as `route` says.
  QuicPeers(ServerConfig config, const tw::transport::testing::SessionRoute& route) {
    namespace tt = tw::transport::testing;
    auto host_key = std::make_shared<const crypto::SigningKey>(key_from(1));
    auto viewer_key = std::make_shared<const crypto::SigningKey>(key_from(2));
    auto bind = [&](Side& side, tw::proto::Role role, std::shared_ptr<const crypto::SigningKey> own,
                    const crypto::Ed25519PublicKey& peer) {
      return side.call([&]() -> boost::asio::awaitable<std::unique_ptr<tw::transport::TransportSession>> {
        auto bound = co_await tw::transport::TransportSession::bind(
            side.io.get_executor(), tt::loopback_session_options(role, own, peer, route));
        if (!bound) throw std::runtime_error("bind: " + bound.error().text());
        co_return std::move(*bound);
      });
    };
    host_session = bind(host, tw::proto::Role::host, host_key, viewer_key->public_key());
    viewer_session = bind(viewer, tw::proto::Role::viewer, viewer_key, host_key->public_key());
    const auto host_candidates = tt::loopback_candidates_of(*host_session);
    const auto viewer_candidates = tt::loopback_candidates_of(*viewer_session);
    host.call([&]() -> boost::asio::awaitable<void> {
      host_session->add_remote_candidates(viewer_candidates);
      harness = std::make_unique<FilesStreamHarness>(host.io.get_executor(), std::move(config), true);
      co_return;
    });
    viewer.call([&]() -> boost::asio::awaitable<void> {
      viewer_session->add_remote_candidates(host_candidates);
      co_return;
    });
    connect();
  }

  /// A new connection (the old one, if any, stays as it is).
  void connect() {
    auto accepted = boost::asio::co_spawn(host.io, host_session ? host_session->accept() : host_endpoint->accept(),
                                          boost::asio::use_future);
    auto c = viewer.call([&] { return viewer_session ? viewer_session->connect() : viewer_endpoint->connect(); });
    if (!c) throw std::runtime_error("connect: " + c.error().text());
    auto h = accepted.get();
    if (!h) throw std::runtime_error("accept: " + h.error().text());
    host_connection = *h;
    connection = std::make_shared<QuicFilesConnection>(*c);
    auto serve = [this, conn = host_connection, harness = harness.get()]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto s = co_await conn->accept_bi();
        if (!s) co_return;
        if (divert) {
          divert(std::move(*s));
          continue;
        }
        harness->accept(std::move(s->recv), std::move(s->send));
      }
    };
    // co_spawn keeps the callable (and so the coroutine's captures) alive until it ends.
    boost::asio::co_spawn(host.io, std::move(serve), boost::asio::detached);
  }

  /// Closes the viewer's connection from its own thread.
  void drop_connection() {
    viewer.call([&]() -> boost::asio::awaitable<void> {
      connection->connection().close(0, "test cut");
      co_return;
    });
  }

  ~QuicPeers() {
    // Let the host's exchanges end (and their blocking-pool jobs come back) before its io_context goes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (harness && harness->active() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    host.call([&]() -> boost::asio::awaitable<void> {
      harness.reset();
      host_connection.reset();
      if (host_endpoint) host_endpoint->close();
      host_endpoint.reset();
      host_session.reset();
      co_return;
    });
    viewer.call([&]() -> boost::asio::awaitable<void> {
      connection.reset();
      if (viewer_endpoint) viewer_endpoint->close();
      viewer_endpoint.reset();
      viewer_session.reset();
      co_return;
    });
  }

  /// When set (on the host's thread), takes new streams in place of the harness.
  std::function<void(tw::transport::BiStream)> divert;
  Side host, viewer;
  std::shared_ptr<tw::transport::UdpPacketSocket> host_socket, viewer_socket;
  std::shared_ptr<tw::transport::QuicEndpoint> host_endpoint, viewer_endpoint;
  std::unique_ptr<tw::transport::TransportSession> host_session, viewer_session;  // on the session path
  std::unique_ptr<FilesStreamHarness> harness;
  std::shared_ptr<tw::transport::Connection> host_connection;
  std::shared_ptr<QuicFilesConnection> connection;
};

}  // namespace tw::files::test
