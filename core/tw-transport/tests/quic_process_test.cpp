// A host and a viewer in two processes over loopback.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quic_scripts.hpp"

namespace tw::transport::testing {
namespace {

// Forks a host and a viewer that talk over loopback, then sends one gibibyte from viewer to host.
// The child binds port 0 and passes the port it was given through a pipe; the parent blocks on
// that read, so it cannot connect before the host's socket is bound. Success is judged twice: by
// the verdict text sent over the connection and by the child's exit status.
constexpr std::uint64_t kGiB = 1ull << 30;

// The host's process: binds, tells the parent its port through `port_pipe`, serves one viewer.
[[noreturn]] void host_process(int port_pipe) {
  asio::io_context ioc;
  auto host_key = key_from(0x51), viewer_key = key_from(0x52);
  auto socket = UdpPacketSocket::bind(ioc.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // Setup failures exit with 10 to 12, distinct from 1 for a script that failed or ran out of
  // time.
  if (!socket) ::_exit(10);
  const std::uint16_t port = (*socket)->local_addr()->port();
  if (::write(port_pipe, &port, sizeof port) != sizeof port) ::_exit(11);
  ::close(port_pipe);
  auto ep = QuicEndpoint::create(ioc.get_executor(), *socket, *server_tls_config(host_key, viewer_key.public_key()));
  if (!ep) ::_exit(12);
  bool ok = false;
  auto serve = [&]() -> asio::awaitable<void> {
    auto conn = co_await (*ep)->accept();
    if (!conn) co_return;
    ok = co_await host_script(*conn);
  };
  // Work still pending on the context would otherwise hold run_for until its limit.
  asio::co_spawn(ioc, serve, [&](std::exception_ptr) { ioc.stop(); });
  // Outlasts the viewer's 240 s, yet bounds the parent's waitpid; on timeout `ok` is still false.
  ioc.run_for(std::chrono::minutes(5));
  ::_exit(ok ? 0 : 1);
}

TEST(QuicProcesses, HandshakeStreamsDatagramsAndOneGibibyte) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    host_process(fds[1]);
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  // With the parent's write end closed, a child that dies early yields 0 bytes here instead of a
  // hang.
  ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(fds[0]);

  asio::io_context ioc;
  // Same seeds as in the child, so each side can pin the other's key without exchanging it.
  auto host_key = key_from(0x51), viewer_key = key_from(0x52);
  auto socket = loopback_socket(ioc);
  socket->set_peer({asio::ip::make_address("127.0.0.1"), port});
  auto ep = QuicEndpoint::create(ioc.get_executor(), socket, *client_tls_config(viewer_key, host_key.public_key()));
  ASSERT_TRUE(ep);
  std::string verdict;
  int datagrams_back = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto conn = co_await (*ep)->connect();
    CO_ASSERT(conn);
    EXPECT_EQ(ed25519_key_from_cert((*conn)->peer_certificates().at(0)), host_key.public_key());
    // viewer_script stops pinging once this counter moves, so the reader must run alongside it.
    asio::co_spawn(ioc, count_datagrams(*conn, &datagrams_back), asio::detached);
    verdict = co_await viewer_script(*conn, 150, kGiB, &datagrams_back);
    (*conn)->close(0, "viewer left");
    asio::steady_timer t(ioc);
    t.expires_after(std::chrono::milliseconds(50));  // let the close reach the host
    co_await t.async_wait(asio::use_awaitable);
  };
  run(ioc, body, std::chrono::seconds(240));
  EXPECT_EQ(verdict, "OK " + std::to_string(kGiB));
  EXPECT_GT(datagrams_back, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The printed status is the raw wait value: on Linux, exit code 10 shows as 2560.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host process status " << status;
}

}  // namespace
}  // namespace tw::transport::testing
