// The STUN client against a real server: coturn in STUN-only mode on loopback.
#include <gtest/gtest.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tw/control_plane/stun_server.hpp"
#include "tw/nat/stun.hpp"

namespace tw::nat {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;

// Nothing translates addresses on loopback, so the address the server reports must equal the
// client socket's own.
TEST(StunCoturn, BindingFindsTheSocketsOwnAddress) {
  auto server = control_plane::StunServer::start();
  ASSERT_TRUE(server) << server.error().text();
  asio::io_context io;
  // Port 0 lets the system choose a free port, which local_endpoint later reports.
  ip::udp::socket socket(io, Endpoint(ip::make_address("127.0.0.1"), 0));
  const Endpoint servers[] = {Endpoint(ip::make_address("127.0.0.1"), server->port())};
  std::vector<Endpoint> candidates;
  auto done = asio::co_spawn(io, gather_stun_candidate(socket, servers, candidates), asio::use_future);
  // Returns once the coroutine has ended, as no other work is queued; get then rethrows anything
  // it threw.
  io.run();
  done.get();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0], socket.local_endpoint());
}

}  // namespace
}  // namespace tw::nat
