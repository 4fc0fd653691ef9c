// The stand-in relay under hostile load: what it keeps stays bounded, connections that never
// finish or fall silent are closed, and its TLS port refuses old protocol versions with the
// protocol-version alert.

#include "tw/relay/relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "relay_fixture.hpp"

namespace tw::relay {
namespace {

using namespace testing;

/// A PC's UDP socket towards the relay; every receive has a deadline.
class UdpPeer {
public:
  explicit UdpPeer(const Relay& relay) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)), to_(relay.udp_address()) {
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() { ::close(fd_); }
  void send(const Bytes& f) {
    ::sendto(fd_, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
  }
  Bytes receive() {
    Bytes b(2048);
    const ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    b.resize(n > 0 ? std::size_t(n) : 0);
    return b;
  }
  /// The relay has handled everything sent before: it answers a probe in order.
  void sync() {
    send({kProbe, 1, 2, 3, 4, 5, 6, 7, 8});
    for (Bytes b = receive(); !b.empty(); b = receive()) {
      if (b.size() == 9 && b[0] == 0xF7) return;
    }
    ADD_FAILURE() << "no probe reply";
  }

private:
  int fd_;
  sockaddr_in to_;
};

TEST(Relay, KeepsOnlyRegistrationsAndForgetsIdleOnes) {
  Relay relay(false);
  UdpPeer pc(relay);
  // Data and pings for sessions nobody registered are refused and leave nothing behind.
  // (In batches that the relay's receive buffer holds.)
  for (std::uint32_t batch = 0; batch < 10; ++batch) {
    for (std::uint32_t n = 0; n < 100; ++n) pc.send(frame(n % 2 ? kData : kPing, 1000 + 100 * batch + n, 1, "x"));
    pc.sync();
  }
  EXPECT_EQ(relay.server->counters().sessions, 0u);

  for (std::uint32_t n : {1, 2, 3}) {
    pc.send(frame(kHello, n, 1));
    EXPECT_EQ(pc.receive().at(0), kPong);
  }
  EXPECT_EQ(relay.server->counters().sessions, 3u);

  // Session 1 keeps pinging; 2 and 3 fall silent past the idle time.
  relay.clock->advance(20s);
  pc.send(frame(kPing, 1, 1));
  EXPECT_EQ(pc.receive().at(0), kPong);
  relay.clock->advance(15s);
  pc.sync();
  EXPECT_EQ(relay.server->counters().sessions, 1u);
  pc.send(frame(kData, 2, 1, "late"));
  EXPECT_EQ(pc.receive(), (Bytes{kStatus, kStatusNotRegistered}));
  pc.send(frame(kPing, 1, 1));
  EXPECT_EQ(pc.receive().at(0), kPong) << "a registration that is heard from stays";

  relay.clock->advance(31s);
  pc.sync();
  EXPECT_EQ(relay.server->counters().sessions, 0u);
}

// Reads until the relay closes the connection (0) or a generous receive time-out passes (-1).
int wait_for_close(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return 0;
    if (n < 0) return -1;
  }
}

int connect_tcp(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  return fd;
}

TEST(Relay, ClosesHandshakesThatNeverEndAndItsPeerSurvivesWritingIntoThem) {
  Relay relay(true, 200ms);
  const int quiet = connect_tcp(relay.tcp_address());  // never says a word
  EXPECT_EQ(wait_for_close(quiet), 0);

  // A client that starts its handshake only now writes into a connection the relay has closed:
  // the first write draws a reset, the next fails. Each fails with an error this process handles
  // (SIGPIPE used to end the whole test program here).
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, quiet);
  EXPECT_NE(SSL_connect(ssl), 1);
  const char more[] = "more";
  errno = 0;
  EXPECT_EQ(::write(quiet, more, sizeof more), -1);
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(quiet);
}

TEST(Relay, ClosesConnectionsThatFallSilent) {
  // No handshake deadline that load could cross: this client's handshake must complete.
  Relay relay(true, 1h);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const int fd = connect_tcp(relay.tcp_address());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  Bytes hello = frame(kHello, 7, 2);
  Bytes framed = {0, static_cast<std::uint8_t>(hello.size())};
  framed.insert(framed.end(), hello.begin(), hello.end());
  ASSERT_EQ(SSL_write(ssl, framed.data(), int(framed.size())), int(framed.size()));
  std::uint8_t pong[64];
  ASSERT_GT(SSL_read(ssl, pong, sizeof pong), 2);
  EXPECT_EQ(pong[2], kPong);
  EXPECT_EQ(relay.server->counters().sessions, 1u);

  // Registered over TLS, then silent past the idle time.
  relay.clock->advance(31s);
  UdpPeer nudge(relay);  // any frame lets the relay look at the time
  nudge.sync();
  EXPECT_EQ(wait_for_close(fd), 0);
  EXPECT_EQ(relay.server->counters().sessions, 0u);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
}

TEST(Relay, OldTlsVersionsAreRefusedWithTheProtocolVersionAlert) {
  Relay relay(true);
  const struct {
    int version;
    bool connects;
  } cases[] = {{TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
  for (const auto& c : cases) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_security_level(ctx, 0);  // so that this client may offer the old versions at all
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, c.version);
    SSL_CTX_set_max_proto_version(ctx, c.version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    const int fd = connect_tcp(relay.tcp_address());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ERR_clear_error();
    const bool connected = SSL_connect(ssl) == 1;
    EXPECT_EQ(connected, c.connects) << c.version;
    if (!c.connects) {
      EXPECT_EQ(ERR_GET_REASON(ERR_peek_last_error()), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION)
          << c.version << ": " << ERR_reason_error_string(ERR_peek_last_error());
    }
    SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace tw::relay
